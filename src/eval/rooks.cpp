#include <bit>

#include "eval/attack_sets.h"
#include "eval/pieces.h"

namespace eval::pieces {
namespace {

// Squares on the rook's rank from `sq` towards the h-file, up to and
// including the first occupied one.
Bits ray_east(int sq, Bits occ) { return rook_attacks(sq, occ) & rank_mask(rank_of(sq)) & ~(bit(sq) - 1); }

}  // namespace

MidEnd rooks_one_side(const BoardView& v, int side) {
  int other = side ^ 1;
  Bits rooks = v.pieces(side, ROOK);
  if (!rooks) return {};
  Bits occ = v.occupied();
  Bits all_pawns = v.roles[PAWN];
  MidEnd s;

  int their_back = side == WHITE ? 7 : 0;
  Bits seventh = rank_mask(side == WHITE ? 6 : 1);
  int their_king = v.king(other);
  bool seventh_counts = (their_king >= 0 && rank_of(their_king) == their_back) ||
                        (v.pieces(other, PAWN) & seventh);
  if (seventh_counts) {
    for (Bits b = rooks & seventh; b;) {
      int sq = pop_lsb(b);
      if (ray_east(sq, occ) & rooks)
        s += {64, 94};
      else
        s.end += 12;
    }
  }

  for (Bits b = rooks; b;)
    if (!(all_pawns & file_mask(file_of(pop_lsb(b))))) s += {28, 13};

  // A rook shut in beside its king, once castling is no longer possible.
  int back = side == WHITE ? 0 : 7;
  int king = v.king(side);
  Bits own_rights = v.castling & rank_mask(back);
  if (v.phase_material(side) > 12 && king >= 0 && rank_of(king) == back && own_rights == 0) {
    Bits safe = safe_squares(v, side);
    int kf = file_of(king);
    for (Bits b = rooks & rank_mask(back); b;) {
      int sq = pop_lsb(b);
      int rf = file_of(sq);
      bool cornered = kf <= 3 ? rf < kf : rf > kf;
      if (!cornered) continue;
      if (std::popcount(rook_xray_attacks(v, side, sq) & safe) >= 6) continue;
      int along_rank = std::popcount(rook_attacks(sq, occ) & rank_mask(back) & ~occ);
      if (along_rank < 4) s.mid -= 75;
    }
  }
  return s;
}

}  // namespace eval::pieces
