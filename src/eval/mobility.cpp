/*
 * Scores how freely one side's pieces move by counting the safe squares each attacks and looking
 * the count up in a table for its kind. Knights and bishops use one value for both phases, rooks
 * and queens separate ones. The safe set is computed once and shared by all four loops, and queens
 * may also lose middlegame points for advancing early.
 */
#include <algorithm>
#include <bit>

#include "eval/attack_sets.h"
#include "eval/pieces.h"

namespace eval::pieces {
namespace {

// Tables indexed by the number of safe squares a piece attacks.
constexpr int16_t KNIGHT_MOBILITY[9] = {-84, -35, -14, 0, 10, 20, 25, 23, 15};
constexpr int16_t BISHOP_MOBILITY[15] = {-58, -33, -18, -7, 4, 12, 17, 22, 27, 30, 31, 32, 42, 25, 38};
constexpr int16_t ROOK_MOBILITY_MID[15] = {-71, -50, -40, -38, -38, -32, -29, -22, -18, -13, -6, 0, 10, 15, 18};
constexpr int16_t ROOK_MOBILITY_END[15] = {-96, -63, -44, -29, -12, -5, -4, 2, 8, 14, 21, 28, 34, 30, 24};
constexpr int16_t QUEEN_MOBILITY_MID[24] = {-88, -25, -14, -4, 1,  8,  13, 19, 24, 28, 31, 33,
                                            35,  36,  40,  42, 46, 53, 68, 63, 96, 96, 96, 96};
constexpr int16_t QUEEN_MOBILITY_END[24] = {-96, -96, -96, -86, -47, -29, -11, -8, 2,  3,  9,  12,
                                            16,  20,  21,  20,  21,  20,  13,  12, 16, 13, 4,  -7};

}  // namespace

// Squares occupied by either colour are left out, so a possible capture adds nothing to the count.
Bits safe_squares(const BoardView& v, int side) {
  return ~v.occupied() & ~pawn_attacks(side ^ 1, v.pieces(side ^ 1, PAWN));
}

// Own rooks and queens are lifted off the board so that lined-up pieces do not block each other.
// With rooks on a1 and a4 and the file otherwise empty, the a1 rook also reaches a5 to a8.
Bits rook_xray_attacks(const BoardView& v, int side, int sq) {
  Bits occ = v.occupied() & ~(v.pieces(side, ROOK) | v.pieces(side, QUEEN));
  return rook_attacks(sq, occ);
}

MidEnd mobility_one_side(const BoardView& v, int side) {
  Bits safe = safe_squares(v, side);
  Bits occ = v.occupied();
  MidEnd s;
  for (Bits b = v.pieces(side, KNIGHT); b;) {
    int n = std::popcount(knight_attacks(pop_lsb(b)) & safe);
    s += {KNIGHT_MOBILITY[n], KNIGHT_MOBILITY[n]};
  }
  for (Bits b = v.pieces(side, BISHOP); b;) {
    int n = std::popcount(bishop_attacks(pop_lsb(b), occ) & safe);
    s += {BISHOP_MOBILITY[n], BISHOP_MOBILITY[n]};
  }
  for (Bits b = v.pieces(side, ROOK); b;) {
    int n = std::popcount(rook_xray_attacks(v, side, pop_lsb(b)) & safe);
    s += {ROOK_MOBILITY_MID[n], ROOK_MOBILITY_END[n]};
  }
  Bits back_rank = rank_mask(side == WHITE ? 0 : 7);
  int minors_home = std::popcount((v.pieces(side, KNIGHT) | v.pieces(side, BISHOP)) & back_rank);
  bool early_queen_matters = v.phase_material(side) >= 13;
  for (Bits b = v.pieces(side, QUEEN); b;) {
    int sq = pop_lsb(b);
    // A queen can attack up to 27 squares but the tables end at index 23, so larger counts share
    // the last entry.
    int n = std::min(std::popcount(queen_attacks(sq, occ) & safe), 23);
    s += {QUEEN_MOBILITY_MID[n], QUEEN_MOBILITY_END[n]};
    int r = relative_rank(side, sq);
    // On relative rank 6 with two minors still on the back rank this costs (27 + 1) * 2 = 56.
    if (early_queen_matters && r >= 4) s.mid -= (27 + (r - 4) / 2) * minors_home;
  }
  return s;
}

}  // namespace eval::pieces
