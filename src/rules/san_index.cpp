/*
 * Finds the legal moves that fit a SAN pattern, and a legal move's place in the generator's order,
 * without listing all moves. Both jobs rest on Counter, which works out checkers, pins and
 * occupancy once and needs exactly one king of the side to move; with none or several, the legal
 * list is searched instead. for_each_match works back from the pattern's target square to the
 * pieces that can reach it, and Counter::index_of adds up what comes before the chosen move. That
 * counting must keep the order of Chess::legal_moves, or the index names another move.
 */
#include "rules/san_index.h"

#include <bit>

#include "base/panic.h"
#include "rules/attacks.h"
#include "rules/movegen_detail.h"

namespace rules {
namespace {

using movegen_detail::castles;
using movegen_detail::count_free_pawn_moves;
using movegen_detail::king_step_safe;
using movegen_detail::safe_after;
using movegen_detail::Safety;

constexpr Bitboard kAll = Bitboard(~uint64_t{0});
constexpr Role kPromotions[4] = {Role::Queen, Role::Rook, Role::Bishop, Role::Knight};

// The squares numbered below `s`.
constexpr Bitboard below(Square s) { return Bitboard((uint64_t{1} << s.index) - 1); }

// Place of a promotion among the four the generator emits for one step.
std::size_t promotion_rank(const Move& m) {
  if (!m.is_normal() || !m.promotion) return 0;
  switch (*m.promotion) {
    case Role::Queen: return 0;
    case Role::Rook: return 1;
    case Role::Bishop: return 2;
    default: return 3;
  }
}

// One position's facts for counting and resolving, for a side to move with
// exactly one king.
struct Counter {
  const Chess& p;
  const Board& b;
  Color us, them;
  Square king;
  Safety s;
  Bitboard own, enemy, occ;
  // Members are initialised in declaration order, so this one must stay below `s`, whose checkers
  // it reads.
  bool double_check;

  Counter(const Chess& pos, Square k)
      : p(pos),
        b(pos.board()),
        us(pos.turn()),
        them(other(pos.turn())),
        king(k),
        s(pos, k),
        own(b.by_color(us)),
        enemy(b.by_color(them)),
        occ(b.occupied()),
        double_check(s.checkers.more_than_one()) {}

  // Legal pawn moves of the pawns standing in `mask`.
  std::size_t pawn_moves(Bitboard mask) const {
    // Unpinned pawns are counted in bulk, pinned ones singly because each has its own allowed
    // squares. Passing the squares below a pawn as `mask` gives the moves of the pawns emitted
    // before it.
    const Bitboard pawns = b.pieces_of(us, Role::Pawn) & mask;
    std::size_t n = 0;
    if (!double_check) {
      n += count_free_pawn_moves(us, (pawns & ~s.pinned).bits, occ, enemy, s.target.bits);
      for (Square from : pawns & s.pinned) n += pawn_moves_of(from, nullptr);
    }
    // En passant stands outside the double-check guard, with safe_after as its test. In double
    // check the walk over pinned pawns was skipped, so all capturers are tried here; otherwise
    // pinned ones are left out, or they would count twice.
    if (const auto ep = p.ep_square(); ep && !occ.contains(*ep)) {
      // Only counted here for unpinned pawns; pinned ones were walked above.
      const Bitboard capturers = pawn_attacks(them, *ep) & pawns & (double_check ? kAll : ~s.pinned);
      for (Square from : capturers)
        if (safe_after(p, Move::en_passant(from, *ep))) ++n;
    }
    return n;
  }

  // Legal moves of the pawn on `from` in generation order, without the
  // double-check case. With `stop`, the number emitted before that move.
  std::size_t pawn_moves_of(Square from, const Move* stop) const {
    const int d = us == Color::White ? 1 : -1;
    const int start = us == Color::White ? 1 : 6;
    const int last = us == Color::White ? 7 : 0;
    const int f = from.file(), r = from.rank(), tr = r + d;
    if (tr < 0 || tr > 7) return 0;
    const std::size_t per = tr == last ? 4 : 1;
    // A pinned pawn keeps to its allowed squares, and in check the destination must also answer
    // the check.
    const Bitboard ok = s.allowed(from) & s.target;
    const auto ep = p.ep_square();
    std::size_t n = 0;
    const Square step(tr * 8 + f);
    if (!occ.contains(step)) {
      // The stop tests come before the counting, so `n` holds just the moves emitted earlier. A
      // push that promotes to a bishop returns 0 + 2, as queen and rook come first.
      if (stop && stop->to == step) return n + promotion_rank(*stop);
      if (ok.contains(step)) n += per;
      // The double step needs the square in front empty, but not in `ok`: it may block a check
      // that the single step does not.
      if (r == start) {
        const Square dbl((r + 2 * d) * 8 + f);
        if (stop && stop->to == dbl) return n;
        if (!occ.contains(dbl) && ok.contains(dbl)) ++n;
      }
    }
    // The capture toward the a-file comes first, so it is already counted when `stop` is the
    // capture toward the h-file.
    for (int df : {-1, 1}) {
      if (f + df < 0 || f + df > 7) continue;
      const Square t(tr * 8 + f + df);
      if (stop && stop->to == t) return n + promotion_rank(*stop);
      // The captured pawn does not stand on `t`, so `ok` cannot judge this capture and safe_after
      // does.
      if (!occ.contains(t) && ep == t) {
        // Counted by pawn_moves only for unpinned pawns; a pinned pawn's
        // capture is counted here.
        if ((stop || s.pinned.contains(from)) && safe_after(p, Move::en_passant(from, t))) ++n;
      } else if (enemy.contains(t) && ok.contains(t)) {
        n += per;
      }
    }
    return n;
  }

  // Legal moves of the knights, bishops, rooks or queens standing in `mask`.
  std::size_t piece_moves(Role role, Bitboard mask) const {
    if (double_check) return 0;
    const Bitboard targets = ~own & s.target;
    const Bitboard pieces = b.pieces_of(us, role) & mask;
    std::size_t n = 0;
    switch (role) {
      case Role::Knight:
        // A pinned knight has no legal move, as no knight jump stays on the line of the pin.
        for (Square from : pieces & ~s.pinned) n += (knight_attacks(from) & targets).count();
        break;
      case Role::Bishop:
        for (Square from : pieces) n += (bishop_attacks(from, occ) & targets & s.allowed(from)).count();
        break;
      case Role::Rook:
        for (Square from : pieces) n += (rook_attacks(from, occ) & targets & s.allowed(from)).count();
        break;
      case Role::Queen:
        for (Square from : pieces) n += (queen_attacks(from, occ) & targets & s.allowed(from)).count();
        break;
      default: break;
    }
    return n;
  }

  // Moves of the piece on `from` emitted before its move to `to`: knights
  // walk ascending targets, sliders walk their rays in direction order,
  // nearest square first.
  std::size_t piece_moves_before(Role role, Square from, Square to) const {
    const Bitboard targets = ~own & s.target;
    if (role == Role::Knight) return (knight_attacks(from) & targets & below(to)).count();
    Bitboard a;
    // Directions 0 to 3 are the bishop's and 4 to 7 the rook's; a queen walks all eight, diagonals
    // first.
    int d0 = 0, d1 = 8;
    if (role == Role::Bishop) {
      a = bishop_attacks(from, occ);
      d1 = 4;
    } else if (role == Role::Rook) {
      a = rook_attacks(from, occ);
      d0 = 4;
    } else {
      a = queen_attacks(from, occ);
    }
    a &= targets & s.allowed(from);
    std::size_t n = 0;
    for (int d = d0; d < d1; ++d) {
      const Bitboard on_ray = a & ray(d, from);
      // Earlier rays count in full, but on the ray that holds `to` only the nearer squares do. If
      // a rook's first ray has 3 targets and `to` is the third on the next, the result is 3 + 2 =
      // 5.
      if (on_ray.contains(to)) return n + (on_ray & between(from, to)).count();
      n += on_ray.count();
    }
    return n;
  }

  // Safe king steps onto squares in `mask`.
  std::size_t king_steps(Bitboard mask) const {
    std::size_t n = 0;
    for (Square to : king_attacks(king) & ~own & mask)
      if (king_step_safe(p, king, to)) ++n;
    return n;
  }

  // Sums the groups in emission order: pawns, knights, bishops, rooks, queens, king steps,
  // castles. Within a piece group, pieces on lower squares come first, then the earlier moves of
  // the same piece. `m` must be legal, since its from square is taken to hold a piece.
  std::size_t index_of(const Move& m) const {
    if (m.is_en_passant() || (m.is_normal() && b.piece_at(m.from)->role == Role::Pawn)) {
      std::size_t n = pawn_moves(below(m.from));
      if (!double_check) n += pawn_moves_of(m.from, &m);
      return n;
    }
    const Role role = m.is_castle() ? Role::King : b.piece_at(m.from)->role;
    std::size_t n = pawn_moves(kAll);
    for (Role r : {Role::Knight, Role::Bishop, Role::Rook, Role::Queen}) {
      if (r == role) return n + piece_moves(r, below(m.from)) + piece_moves_before(r, m.from, m.to);
      n += piece_moves(r, kAll);
    }
    if (m.is_normal()) return n + king_steps(below(m.to));
    n += king_steps(kAll);
    // Castles come last, king side first.
    castles(p, [&](const Move& c) {
      // A king-side castle adds nothing for itself; a queen-side one counts the king-side castle
      // before it when that is legal.
      if (c.to.file() > c.from.file() && m.to.file() < m.from.file() && safe_after(p, c)) ++n;
    });
    return n;
  }
};

// The straightforward way, for set-up positions with several kings.
base::Result<IndexedMove, SanMatchError> resolve_by_list(const Chess& pos, const SanPattern& pattern) {
  MoveList legal;
  pos.legal_moves(legal);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < legal.size(); ++i) {
    if (!pattern.matches(legal[i], pos)) continue;
    if (found) return base::fail(SanMatchError::Ambiguous);
    found = i;
  }
  if (!found) return base::fail(SanMatchError::NoMatch);
  return IndexedMove{legal[*found], *found};
}

// Calls found(move) for every legal move that fits the pattern: only the
// moves that could fit are generated, each checked for legality the way
// the generator checks it.
template <class Found>
void for_each_match(const Counter& c, const SanPattern& pattern, Found&& found) {
  const Chess& pos = c.p;
  const Board& b = c.b;
  const Safety& s = c.s;
  // Tests the pattern alone, so callers must settle legality first.
  auto consider = [&](const Move& m) {
    if (pattern.matches(m, pos)) found(m);
  };
  auto consider_castles = [&](auto&& keep) {
    if (s.checkers.any()) return;
    castles(pos, [&](const Move& m) {
      if (keep(m) && pattern.matches(m, pos) && safe_after(pos, m)) found(m);
    });
  };

  if (pattern.kind == SanPattern::Kind::Castle) {
    consider_castles([](const Move&) { return true; });
  } else if (!c.own.contains(pattern.to)) {
    const Square to = pattern.to;
    // Either all squares or none, so it can be intersected with a piece's allowed squares or
    // tested alone.
    const Bitboard to_ok = s.target.contains(to) ? kAll : Bitboard();  // answers any check
    switch (pattern.role) {
      case Role::Pawn: {
        const Bitboard pawns = b.pieces_of(c.us, Role::Pawn);
        const int d = c.us == Color::White ? 1 : -1;
        const int start = c.us == Color::White ? 1 : 6;
        const int last = c.us == Color::White ? 7 : 0;
        auto push = [&](Square from) {
          if (!(s.allowed(from) & to_ok).contains(to)) return;
          if (to.rank() == last) {
            for (Role r : kPromotions) consider(Move::normal(from, to, r));
          } else {
            consider(Move::normal(from, to));
          }
        };
        if (!c.occ.contains(to)) {
          // Works back from `to`: for White and e4, r1 is 2 and s1 is e3. If e3 is empty and 2 - 1
          // equals the start rank 1, the pawn may come from e2. A pawn on e3 makes the move itself
          // and blocks the one behind.
          const int r1 = to.rank() - d;
          if (r1 >= 0 && r1 <= 7) {
            const Square s1(r1 * 8 + to.file());
            if (pawns.contains(s1)) {
              push(s1);
            } else if (!c.occ.contains(s1) && r1 - d == start) {
              const Square s2((r1 - d) * 8 + to.file());
              if (pawns.contains(s2)) push(s2);
            }
          }
          // This bypasses push because the pawn taken is not on `to`, so the check and pin squares
          // do not settle legality and safe_after must.
          if (pos.ep_square() == to) {
            for (Square from : pawn_attacks(c.them, to) & pawns) {
              const Move m = Move::en_passant(from, to);
              if (pattern.matches(m, pos) && safe_after(pos, m)) found(m);
            }
          }
        } else {
          // Own pieces were excluded above, so an occupied `to` holds an enemy piece. The attacks
          // of an enemy pawn placed on `to` are just the squares from which our pawns capture
          // there.
          for (Square from : pawn_attacks(c.them, to) & pawns) push(from);
        }
        break;
      }
      case Role::Knight:
        if (to_ok.any())
          for (Square from : knight_attacks(to) & b.pieces_of(c.us, Role::Knight) & ~s.pinned)
            consider(Move::normal(from, to));
        break;
      case Role::Bishop:
      case Role::Rook:
      case Role::Queen: {
        // Sliding attacks are symmetric for one occupancy, so looking out from `to` finds the
        // pieces that can reach it.
        const Bitboard reach = pattern.role == Role::Bishop ? bishop_attacks(to, c.occ)
                               : pattern.role == Role::Rook ? rook_attacks(to, c.occ)
                                                            : queen_attacks(to, c.occ);
        if (to_ok.any())
          for (Square from : reach & b.pieces_of(c.us, pattern.role))
            if (s.allowed(from).contains(to)) consider(Move::normal(from, to));
        break;
      }
      case Role::King:
        if (king_attacks(c.king).contains(to) && king_step_safe(pos, c.king, to)) consider(Move::normal(c.king, to));
        // A king move onto its castling square names the castle too.
        consider_castles([&](const Move& m) { return m.to == to; });
        break;
    }
  }
}

}  // namespace

std::size_t legal_move_index(const Chess& pos, const Move& m) {
  const Bitboard kings = pos.board().pieces_of(pos.turn(), Role::King);
  if (kings.count() != 1) {
    MoveList legal;
    pos.legal_moves(legal);
    const auto i = legal.index_of(m);
    MAROLIN_ASSERT(i.has_value());
    return *i;
  }
  return Counter(pos, kings.first()).index_of(m);
}

base::Result<IndexedMove, SanMatchError> resolve_san_indexed(const Chess& pos, const SanPattern& pattern) {
  const Bitboard kings = pos.board().pieces_of(pos.turn(), Role::King);
  if (kings.count() != 1) return resolve_by_list(pos, pattern);
  const Counter c(pos, kings.first());
  Move found;
  int matches = 0;
  for_each_match(c, pattern, [&](const Move& m) {
    if (++matches == 1) found = m;
  });
  if (matches == 0) return base::fail(SanMatchError::NoMatch);
  if (matches > 1) return base::fail(SanMatchError::Ambiguous);
  // The index is worked out only once the match is known to be unique, as candidates do not arrive
  // in list order.
  return IndexedMove{found, c.index_of(found)};
}

void matching_moves(const Chess& pos, const SanPattern& pattern, MoveList& out) {
  out.clear();
  const Bitboard kings = pos.board().pieces_of(pos.turn(), Role::King);
  if (kings.count() != 1) {
    for (const Move& m : pos.legal_moves())
      if (pattern.matches(m, pos)) out.push_back(m);
    return;
  }
  for_each_match(Counter(pos, kings.first()), pattern, [&](const Move& m) { out.push_back(m); });
}

}  // namespace rules
