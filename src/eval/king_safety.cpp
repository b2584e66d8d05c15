#include "eval/king_safety.h"

#include <algorithm>
#include <bit>

namespace eval::king_safety {
namespace {

// Rows: own pawn on relative rank 2, 3, 4, 5 or higher; no own pawn but an
// enemy pawn on the file; no pawn at all. Columns: the file's edge distance.
constexpr int32_t SHIELD[6][4] = {
    {7, 23, 14, 15}, {2, 5, 3, 3}, {-8, -25, -16, -16}, {-8, -24, -15, -16},
    {-11, -32, -20, -21}, {-17, -52, -33, -34},
};

int32_t shield(const BoardView& v, int side, int file) {
  Bits own = v.pieces(side, PAWN) & file_mask(file);
  int row;
  if (own) {
    // The own pawn nearest to the back rank; one on rank 1 counts as rank 2.
    int sq = side == WHITE ? std::countr_zero(own) : 63 - std::countl_zero(own);
    row = std::clamp(relative_rank(side, sq), 2, 5) - 2;
  } else if (v.pieces(side ^ 1, PAWN) & file_mask(file)) {
    row = 4;
  } else {
    row = 5;
  }
  return SHIELD[row][edge_distance(file)];
}

}  // namespace

int32_t cover_at(const BoardView& v, int side, int king_sq) {
  if (relative_rank(side, king_sq) > 2) return -39;
  int kf = file_of(king_sq);
  int first = kf >= 5 ? 5 : kf <= 2 ? 0 : kf - 1;
  int32_t total = shield(v, side, first) + shield(v, side, first + 1) - 26 + shield(v, side, first + 2) - 13;
  return std::min(total, 0);
}

int32_t cover_if_needed(const BoardView& v, int side) {
  int k = v.king(side);
  if (v.phase_material(side ^ 1) <= 12 || k < 0) return 0;
  int back = side == WHITE ? 0 : 56;
  // A king in the corner is judged from the knight's file beside it.
  if (k == back + 7) k = back + 6;
  if (k == back) k = back + 1;
  int32_t cur = cover_at(v, side, k);
  bool king_side = (v.castling & bit(back + 7)) != 0;
  bool queen_side = (v.castling & bit(back)) != 0;
  int g = back + 6, b = back + 1;
  if (king_side && queen_side) return 2 * cur / 3 + std::min(cover_at(v, side, g), cover_at(v, side, b)) / 3;
  if (king_side) return 2 * cur / 3 + cover_at(v, side, g) / 3;
  if (queen_side) return 2 * cur / 3 + cover_at(v, side, b) / 3;
  return cur;
}

}  // namespace eval::king_safety
