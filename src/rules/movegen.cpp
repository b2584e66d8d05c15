#include "rules/movegen.h"

#include "rules/attacks.h"
#include "rules/movegen_detail.h"

namespace rules {
using namespace movegen_detail;
namespace {

constexpr Role kPromotions[4] = {Role::Queen, Role::Rook, Role::Bishop, Role::Knight};

// Emits a pawn step or capture: four promotions in the order queen, rook,
// bishop, knight on the last rank, else one plain move.
template <class Out>
inline void push_pawn_move(Out& out, Square from, Square to, Color us) {
  const int last = us == Color::White ? 7 : 0;
  if (to.rank() == last) {
    for (Role r : kPromotions) out.push_normal(from, to, r);
  } else {
    out.push_normal(from, to);
  }
}

// Emits the squares of `targets` lying on ray `dir` from `from`, nearest
// first. Rays that run towards higher squares are walked upwards.
inline void push_ray(MoveList& out, Square from, int dir, Bitboard targets) {
  Bitboard b = targets & ray(dir, from);
  // Ascending rays: (+1,+1), (-1,+1), (+1,0), (0,+1) = 0, 2, 4, 6.
  if ((dir & 1) == 0) {
    for (Square to : b) out.push_normal(from, to);
  } else {
    while (b.any()) {
      const Square to = b.last();
      b.remove(to);
      out.push_normal(from, to);
    }
  }
}


// The legal pawn moves of a side with one king that is not in double check,
// in generation order: per pawn (ascending squares) the step, the double
// step, then the captures towards the a-file and the h-file. `out` takes
// push_normal(from, to[, promotion]) and push_back(move).
template <class Out>
void legal_pawn_moves(const Chess& p, const Safety& s, Out& out) {
  const Color us = p.turn();
  const Board& b = p.board();
  const Bitboard enemy = b.by_color(other(us)), occ = b.occupied();
  const int d = us == Color::White ? 1 : -1;
  const int start = us == Color::White ? 1 : 6;
  const auto ep = p.ep_square();
  for (Square from : b.pieces_of(us, Role::Pawn)) {
    const int f = from.file(), r = from.rank(), tr = r + d;
    if (tr < 0 || tr > 7) continue;
    const Bitboard ok = s.allowed(from) & s.target;
    const Square step(tr * 8 + f);
    if (!occ.contains(step)) {
      if (ok.contains(step)) push_pawn_move(out, from, step, us);
      if (r == start) {
        const Square dbl((r + 2 * d) * 8 + f);
        if (!occ.contains(dbl) && ok.contains(dbl)) out.push_normal(from, dbl);
      }
    }
    for (int df : {-1, 1}) {
      if (f + df < 0 || f + df > 7) continue;
      const Square t(tr * 8 + f + df);
      if (!occ.contains(t) && ep == t) {
        // Removes two pieces from one rank: checked on a copy.
        const Move m = Move::en_passant(from, t);
        if (safe_after(p, m)) out.push_back(m);
      } else if (enemy.contains(t) && ok.contains(t)) {
        push_pawn_move(out, from, t, us);
      }
    }
  }
}

// The number of moves legal_pawn_moves gives, counted set-wise where no pin
// is involved.
uint64_t count_pawn_moves(const Chess& p, const Safety& s) {
  const Color us = p.turn(), them = other(us);
  const Board& b = p.board();
  const Bitboard enemy = b.by_color(them), occ = b.occupied();
  const Bitboard pawns = b.pieces_of(us, Role::Pawn);
  uint64_t n = count_free_pawn_moves(us, (pawns & ~s.pinned).bits, occ, enemy, s.target.bits);
  // Pinned pawns may move only along the pin line; the en-passant capture
  // is checked on a copy.
  const int d = us == Color::White ? 1 : -1;
  const int start = us == Color::White ? 1 : 6;
  for (Square from : pawns & s.pinned) {
    const int f = from.file(), r = from.rank(), tr = r + d;
    if (tr < 0 || tr > 7) continue;
    const Bitboard ok = line(s.king, from) & s.target;
    const Square step(tr * 8 + f);
    if (!occ.contains(step)) {
      if (ok.contains(step)) n += (tr == 0 || tr == 7) ? 4 : 1;
      if (r == start) {
        const Square d2((r + 2 * d) * 8 + f);
        if (!occ.contains(d2) && ok.contains(d2)) ++n;
      }
    }
    for (Square t : pawn_attacks(us, from) & enemy & ok) n += (t.rank() == 0 || t.rank() == 7) ? 4 : 1;
  }
  if (const auto ep = p.ep_square(); ep && !occ.contains(*ep)) {
    for (Square from : pawn_attacks(them, *ep) & pawns)
      if (safe_after(p, Move::en_passant(from, *ep))) ++n;
  }
  return n;
}

// Takes the moves of a generator section and keeps the one at an index.
class Picker {
 public:
  explicit Picker(uint64_t index) : left_(index) {}
  void push_normal(Square from, Square to, std::optional<Role> promotion = std::nullopt) {
    if (left_-- == 0) picked_ = Move::normal(from, to, promotion);
  }
  void push_back(const Move& m) {
    if (left_-- == 0) picked_ = m;
  }
  const std::optional<Move>& picked() const { return picked_; }

 private:
  uint64_t left_;
  std::optional<Move> picked_;
};

// The square of the n-th set bit counted from the lowest (n < count).
inline Square nth_lowest(Bitboard b, uint64_t n) {
  uint64_t bits = b.bits;
  for (; n > 0; --n) bits &= bits - 1;
  return Square(std::countr_zero(bits));
}

// The square of the n-th set bit counted from the highest (n < count).
inline Square nth_highest(Bitboard b, uint64_t n) {
  uint64_t bits = b.bits;
  for (; n > 0; --n) bits &= ~(uint64_t{1} << (63 - std::countl_zero(bits)));
  return Square(63 - std::countl_zero(bits));
}

// The slider move at index n among the targets `a` of a piece on `from`,
// over rays first..last in push_ray's order (nearest square first), or the
// number of moves to pass over when n lies beyond them.
inline std::optional<Move> slider_at(Square from, Bitboard a, int first, int last, uint64_t& n) {
  for (int dir = first; dir <= last; ++dir) {
    const Bitboard on_ray = a & ray(dir, from);
    const uint64_t c = static_cast<uint64_t>(on_ray.count());
    if (n < c) return Move::normal(from, (dir & 1) == 0 ? nth_lowest(on_ray, n) : nth_highest(on_ray, n));
    n -= c;
  }
  return std::nullopt;
}
}  // namespace

void MoveGen::pseudo_legal(const Chess& p, MoveList& out) {
  const Color us = p.turn(), them = other(us);
  const Board& b = p.board();
  const Bitboard own = b.by_color(us), enemy = b.by_color(them), occ = b.occupied();
  const int d = us == Color::White ? 1 : -1;
  const int start = us == Color::White ? 1 : 6;
  const auto ep = p.ep_square();

  for (Square from : b.pieces_of(us, Role::Pawn)) {
    const int f = from.file(), r = from.rank(), tr = r + d;
    if (tr < 0 || tr > 7) continue;
    const Square step(tr * 8 + f);
    if (!occ.contains(step)) {
      push_pawn_move(out, from, step, us);
      if (r == start) {
        const Square dbl((r + 2 * d) * 8 + f);
        if (!occ.contains(dbl)) out.push_normal(from, dbl);
      }
    }
    for (int df : {-1, 1}) {
      if (f + df < 0 || f + df > 7) continue;
      const Square t(tr * 8 + f + df);
      if (!occ.contains(t) && ep == t) out.push_back(Move::en_passant(from, t));
      else if (enemy.contains(t)) push_pawn_move(out, from, t, us);
    }
  }
  for (Square from : b.pieces_of(us, Role::Knight))
    for (Square to : knight_attacks(from) & ~own) out.push_normal(from, to);
  const Bitboard targets = ~own;
  for (Square from : b.pieces_of(us, Role::Bishop)) {
    const Bitboard a = bishop_attacks(from, occ) & targets;
    for (int dir = 0; dir < 4; ++dir) push_ray(out, from, dir, a);
  }
  for (Square from : b.pieces_of(us, Role::Rook)) {
    const Bitboard a = rook_attacks(from, occ) & targets;
    for (int dir = 4; dir < 8; ++dir) push_ray(out, from, dir, a);
  }
  for (Square from : b.pieces_of(us, Role::Queen)) {
    const Bitboard a = queen_attacks(from, occ) & targets;
    for (int dir = 0; dir < 8; ++dir) push_ray(out, from, dir, a);
  }
  if (const auto k = p.king_of(us)) {
    for (Square to : king_attacks(*k) & ~own) out.push_normal(*k, to);
    castles(p, [&](const Move& m) { out.push_back(m); });
  }
}

void MoveGen::legal(const Chess& p, MoveList& out) {
  const Color us = p.turn(), them = other(us);
  const Board& b = p.board();
  const Bitboard kings = b.pieces_of(us, Role::King);
  if (kings.empty()) return;  // a side without a king has no legal move
  if (kings.more_than_one()) {
    // Set-up positions with several kings: the king that counts can change
    // with the move, so filter by playing every move on a copy.
    MoveList pseudo;
    pseudo_legal(p, pseudo);
    for (const Move& m : pseudo)
      if (safe_after(p, m)) out.push_back(m);
    return;
  }

  const Square king = kings.first();
  const Safety s(p, king);
  const Bitboard own = b.by_color(us), occ = b.occupied();
  const bool double_check = s.checkers.more_than_one();

  if (!double_check) {
    legal_pawn_moves(p, s, out);
    const Bitboard targets = ~own & s.target;
    for (Square from : b.pieces_of(us, Role::Knight)) {
      if (s.pinned.contains(from)) continue;
      for (Square to : knight_attacks(from) & targets) out.push_normal(from, to);
    }
    for (Square from : b.pieces_of(us, Role::Bishop)) {
      const Bitboard a = bishop_attacks(from, occ) & targets & s.allowed(from);
      for (int dir = 0; dir < 4; ++dir) push_ray(out, from, dir, a);
    }
    for (Square from : b.pieces_of(us, Role::Rook)) {
      const Bitboard a = rook_attacks(from, occ) & targets & s.allowed(from);
      for (int dir = 4; dir < 8; ++dir) push_ray(out, from, dir, a);
    }
    for (Square from : b.pieces_of(us, Role::Queen)) {
      const Bitboard a = queen_attacks(from, occ) & targets & s.allowed(from);
      for (int dir = 0; dir < 8; ++dir) push_ray(out, from, dir, a);
    }
  } else if (const auto ep = p.ep_square(); ep && !occ.contains(*ep)) {
    // In double check only the king can move, save in set-up positions
    // where an en-passant capture might answer both checks: try it on a
    // copy, in its place among the pawn moves (ascending from-squares).
    for (Square from : pawn_attacks(them, *ep) & b.pieces_of(us, Role::Pawn)) {
      const Move m = Move::en_passant(from, *ep);
      if (safe_after(p, m)) out.push_back(m);
    }
  }
  for (Square to : king_attacks(king) & ~own)
    if (king_step_safe(p, king, to)) out.push_normal(king, to);
  if (s.checkers.empty())
    castles(p, [&](const Move& m) {
      if (safe_after(p, m)) out.push_back(m);
    });
}

uint64_t MoveGen::count_legal(const Chess& p) {
  const Color us = p.turn(), them = other(us);
  const Board& b = p.board();
  const Bitboard kings = b.pieces_of(us, Role::King);
  if (kings.empty()) return 0;
  if (kings.more_than_one()) {
    MoveList list;
    legal(p, list);
    return list.size();
  }
  const Square king = kings.first();
  const Safety s(p, king);
  const Bitboard own = b.by_color(us), occ = b.occupied();
  uint64_t n = 0;

  if (!s.checkers.more_than_one()) {
    n += count_pawn_moves(p, s);
    const Bitboard targets = ~own & s.target;
    for (Square from : b.pieces_of(us, Role::Knight) & ~s.pinned) n += (knight_attacks(from) & targets).count();
    for (Square from : b.pieces_of(us, Role::Bishop)) n += (bishop_attacks(from, occ) & targets & s.allowed(from)).count();
    for (Square from : b.pieces_of(us, Role::Rook)) n += (rook_attacks(from, occ) & targets & s.allowed(from)).count();
    for (Square from : b.pieces_of(us, Role::Queen)) n += (queen_attacks(from, occ) & targets & s.allowed(from)).count();
  } else if (const auto ep = p.ep_square(); ep && !occ.contains(*ep)) {
    for (Square from : pawn_attacks(them, *ep) & b.pieces_of(us, Role::Pawn))
      if (safe_after(p, Move::en_passant(from, *ep))) ++n;
  }
  for (Square to : king_attacks(king) & ~own)
    if (king_step_safe(p, king, to)) ++n;
  if (s.checkers.empty())
    castles(p, [&](const Move& m) {
      if (safe_after(p, m)) ++n;
    });
  return n;
}

std::optional<Move> MoveGen::legal_at(const Chess& p, uint64_t index) {
  const Color us = p.turn();
  const Board& b = p.board();
  const Bitboard kings = b.pieces_of(us, Role::King);
  if (kings.empty()) return std::nullopt;
  const Square king = kings.first();
  const Safety s(p, king);
  if (kings.more_than_one() || s.checkers.more_than_one()) {
    // Set-up positions with several kings, and double checks (where only
    // the king, or in set-up positions an en-passant capture, may move):
    // rare enough to take from the whole list.
    MoveList list;
    legal(p, list);
    if (index >= list.size()) return std::nullopt;
    return list[index];
  }
  // Each section is counted first and generated only when it holds the
  // index, in the order legal() generates them.
  uint64_t n = index;
  const uint64_t pawns = count_pawn_moves(p, s);
  if (n < pawns) {
    Picker pick(n);
    legal_pawn_moves(p, s, pick);
    return pick.picked();
  }
  n -= pawns;
  const Bitboard own = b.by_color(us), occ = b.occupied();
  const Bitboard targets = ~own & s.target;
  for (Square from : b.pieces_of(us, Role::Knight) & ~s.pinned) {
    const Bitboard a = knight_attacks(from) & targets;
    const uint64_t c = static_cast<uint64_t>(a.count());
    if (n < c) return Move::normal(from, nth_lowest(a, n));
    n -= c;
  }
  for (Square from : b.pieces_of(us, Role::Bishop)) {
    if (auto m = slider_at(from, bishop_attacks(from, occ) & targets & s.allowed(from), 0, 3, n)) return m;
  }
  for (Square from : b.pieces_of(us, Role::Rook)) {
    if (auto m = slider_at(from, rook_attacks(from, occ) & targets & s.allowed(from), 4, 7, n)) return m;
  }
  for (Square from : b.pieces_of(us, Role::Queen)) {
    if (auto m = slider_at(from, queen_attacks(from, occ) & targets & s.allowed(from), 0, 7, n)) return m;
  }
  for (Square to : king_attacks(king) & ~own) {
    if (!king_step_safe(p, king, to)) continue;
    if (n == 0) return Move::normal(king, to);
    --n;
  }
  if (s.checkers.empty()) {
    Picker pick(n);
    castles(p, [&](const Move& m) {
      if (safe_after(p, m)) pick.push_back(m);
    });
    return pick.picked();
  }
  return std::nullopt;
}

uint64_t perft(const Chess& pos, int depth) {
  if (depth <= 0) return 1;
  if (depth == 1) return MoveGen::count_legal(pos);
  MoveList moves;
  MoveGen::legal(pos, moves);
  uint64_t total = 0;
  for (const Move& m : moves) {
    Chess child = pos;
    child.play_unchecked(m);
    total += perft(child, depth - 1);
  }
  return total;
}

}  // namespace rules
