// Facts and checks shared by the move generator and the SAN resolver, which
// must agree move for move: the resolver's indexes are positions in the
// generator's list. Internal to the rules module.
#pragma once

#include <bit>
#include <cstdint>

#include "rules/attacks.h"
#include "rules/moves.h"
#include "rules/position.h"

namespace rules::movegen_detail {

constexpr uint64_t kFileA = 0x0101010101010101ULL;
constexpr uint64_t kFileH = kFileA << 7;
constexpr uint64_t kRank1 = 0xFFULL;
constexpr uint64_t kRank8 = kRank1 << 56;

// Number of legal moves of the unpinned pawns `free` of side `us`, counted
// set-wise: steps, double steps and captures that land on `target` (the
// squares that answer a check; every square when not in check). A promotion
// counts four times. En passant is left to the caller.
inline uint64_t count_free_pawn_moves(Color us, uint64_t free, Bitboard occ, Bitboard enemy, uint64_t target) {
  const uint64_t empty = ~occ.bits;
  const uint64_t promo_rank = us == Color::White ? kRank8 : kRank1;
  uint64_t single, dbl, left, right;
  if (us == Color::White) {
    single = (free << 8) & empty;
    dbl = ((single & (kRank1 << 16)) << 8) & empty;
    left = ((free & ~kFileA) << 7) & enemy.bits;
    right = ((free & ~kFileH) << 9) & enemy.bits;
  } else {
    single = (free >> 8) & empty;
    dbl = ((single & (kRank1 << 40)) >> 8) & empty;
    left = ((free & ~kFileA) >> 9) & enemy.bits;
    right = ((free & ~kFileH) >> 7) & enemy.bits;
  }
  uint64_t n = 0;
  for (uint64_t moves : {single, dbl, left, right}) {
    moves &= target;
    n += std::popcount(moves & ~promo_rank) + 4 * std::popcount(moves & promo_rank);
  }
  return n;
}

// A move whose outcome is checked by playing it on a copy: the mover must
// still have a king and it must not be attacked.
inline bool safe_after(const Chess& p, const Move& m) {
  const Chess q = p.apply_raw(m);
  const auto k = q.king_of(p.turn());
  return k && !q.is_attacked(*k, q.turn());
}

// Castling moves of the side to move, with the conditions of the rules
// tested on the position before the move.
template <class Emit>
inline void castles(const Chess& p, Emit&& emit) {
  const Color us = p.turn(), them = other(us);
  const Board& b = p.board();
  const auto king = p.king_of(us);
  const Square home = us == Color::White ? sq::E1 : sq::E8;
  if (!king || *king != home) return;
  const int base = us == Color::White ? 0 : 56;
  const Bitboard rights = p.castling_rights();
  const Square rook_h(base + 7), rook_a(base), f(base + 5), g(base + 6), d(base + 3), c(base + 2), bsq(base + 1);
  if (!(rights.contains(rook_h) || rights.contains(rook_a))) return;
  if (p.is_attacked(home, them)) return;
  const Piece rook{us, Role::Rook};
  if (rights.contains(rook_h) && b.piece_at(rook_h) == rook && !b.is_occupied(f) && !b.is_occupied(g) &&
      !p.is_attacked(f, them) && !p.is_attacked(g, them))
    emit(Move::castle(home, g, rook_h, f));
  if (rights.contains(rook_a) && b.piece_at(rook_a) == rook && !b.is_occupied(d) && !b.is_occupied(c) &&
      !b.is_occupied(bsq) && !p.is_attacked(d, them) && !p.is_attacked(c, them))
    emit(Move::castle(home, c, rook_a, d));
}

// Chess::attackers inlined for the hot paths here (same result): pieces of
// colour `by` that attack `s` with the given occupancy.
inline Bitboard attackers_of(const Board& b, Square s, Color by, Bitboard occupied) {
  const Bitboard them = b.by_color(by);
  const Bitboard queens = b.by_role(Role::Queen);
  const Bitboard a = (pawn_attacks(other(by), s) & b.by_role(Role::Pawn)) |
                     (knight_attacks(s) & b.by_role(Role::Knight)) | (king_attacks(s) & b.by_role(Role::King)) |
                     (bishop_attacks(s, occupied) & (b.by_role(Role::Bishop) | queens)) |
                     (rook_attacks(s, occupied) & (b.by_role(Role::Rook) | queens));
  return a & them;
}

// Position facts shared by the legal generator and the counter, for a side
// with exactly one king.
struct Safety {
  Square king;
  Bitboard checkers;
  Bitboard pinned;
  Bitboard target;  // where a non-king move must land to answer a check

  explicit Safety(const Chess& p, Square k) : king(k) {
    const Color us = p.turn(), them = other(us);
    const Board& b = p.board();
    const Bitboard occ = b.occupied();
    checkers = attackers_of(b, k, them, occ);
    const Bitboard queens = b.pieces_of(them, Role::Queen);
    // Empty-board lines from the small ray table rather than the large
    // magic tables: this runs once per position of every replayed game.
    const Bitboard diagonals = ray(0, k) | ray(1, k) | ray(2, k) | ray(3, k);
    const Bitboard straights = ray(4, k) | ray(5, k) | ray(6, k) | ray(7, k);
    const Bitboard snipers = (straights & (b.pieces_of(them, Role::Rook) | queens)) |
                             (diagonals & (b.pieces_of(them, Role::Bishop) | queens));
    for (Square s : snipers) {
      const Bitboard blockers = between(k, s) & occ;
      if (blockers.any() && !blockers.more_than_one() && (blockers & b.by_color(us)).any()) pinned |= blockers;
    }
    if (checkers.empty()) {
      target = Bitboard(~uint64_t{0});
    } else if (!checkers.more_than_one()) {
      target = between(k, checkers.first()) | checkers;
    } else {
      target = Bitboard();
    }
  }

  Bitboard allowed(Square from) const {
    return pinned.contains(from) ? line(king, from) : Bitboard(~uint64_t{0});
  }
};

// Whether the king may step to `to`: no attacker once the king has left
// its square (a captured piece on `to` no longer counts).
inline bool king_step_safe(const Chess& p, Square king, Square to) {
  const Bitboard occ = p.board().occupied().without(king);
  return (attackers_of(p.board(), to, other(p.turn()), occ).without(to)).empty();
}

}  // namespace rules::movegen_detail
