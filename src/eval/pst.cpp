/*
 * Sums fixed square values for one side's knights, bishops, rooks, queens and king into a
 * middlegame and endgame pair. The tables hold half a board and lookup folds the files onto it,
 * while pst_one_side first turns Black's squares to White's view, so both colours share the same
 * numbers. The result is from the side's own view: nothing is negated for Black.
 */
#include <bit>

#include "eval/pieces.h"

namespace eval::pieces {
namespace {

// Tables from White's side, rank 1 first, files a to d; files e to h mirror
// d to a. Black reads the square rotated by 180 degrees (square XOR 63).
using HalfTable = int16_t[8][4];

constexpr HalfTable KNIGHT_MID = {{-85, -30, -13, -8}, {-26, -26, -16, 7},  {-39, -16, 2, 28},
                                  {-10, 12, 26, 31},   {-23, -10, 26, 16},  {-58, -42, 3, 5},
                                  {-97, -78, -27, -25}, {-128, -111, -96, -74}};
constexpr HalfTable KNIGHT_END = {{-75, -38, -25, -22}, {-36, -23, -22, -11}, {-36, -23, -13, 8},
                                  {-15, -6, 14, 26},    {-32, -25, -4, 2},    {-49, -32, -16, -14},
                                  {-66, -46, -44, -33}, {-128, -63, -63, -54}};
constexpr HalfTable BISHOP_MID = {{-13, 18, 5, 6},   {9, 21, 15, 9},       {-8, 16, 17, 11},
                                  {-6, -3, 3, 25},   {-31, -4, -3, 16},    {13, -16, 5, -8},
                                  {-24, -29, -37, -42}, {12, -26, -19, -105}};
constexpr HalfTable BISHOP_END = {{-47, -30, -22, -27}, {-34, -24, -25, -18}, {-29, -16, -11, -8},
                                  {-25, -15, -7, -2},   {-25, -15, -14, -9},  {-5, -19, -18, -21},
                                  {-12, -13, -21, -23}, {-12, -12, -12, -27}};
constexpr HalfTable ROOK_MID = {{-22, -14, -9, -4},  {-42, -18, -10, -4}, {-40, -19, -12, -10},
                                {-39, -26, -22, -9}, {-19, -12, 1, 2},    {-17, 4, 3, 19},
                                {-27, -32, -18, -12}, {-16, -13, -21, -10}};
constexpr HalfTable ROOK_END = {{-39, -41, -33, -39}, {-45, -39, -33, -33}, {-38, -34, -28, -28},
                                {-22, -18, -12, -15}, {-9, -8, -4, -6},     {-9, -6, -4, -6},
                                {-19, -14, -13, -14}, {0, 4, 4, -7}};
constexpr HalfTable QUEEN_MID = {{-7, -9, -10, -3},  {-14, 1, 4, 6},     {-12, 1, 8, -2},
                                 {3, 8, 10, 9},      {10, 12, 19, 19},   {-14, 10, 17, 14},
                                 {-13, -19, 2, -8},  {-2, -20, -22, -63}};
constexpr HalfTable QUEEN_END = {{-86, -85, -74, -58}, {-72, -63, -59, -43}, {-56, -25, -17, -30},
                                 {-19, -5, 6, 4},      {-19, 14, 20, 36},    {-26, 12, 28, 40},
                                 {-3, 13, 35, 44},     {-32, -24, -18, -17}};
// A white king on g1 (row 0, edge distance 1) reads 43, one on e1 (edge distance 3) reads 32.
constexpr HalfTable KING_MID = {{28, 43, -6, 32},         {63, 61, 1, 23},
                                {-35, -11, -69, -128},    {-128, -128, -128, -128},
                                {-128, -128, -128, -128}, {-128, -92, -128, -128},
                                {80, -126, -128, -128},   {-45, -107, -47, 91}};

// The square must already be in White's view and within 0 … 63, as nothing is checked here. Files
// c and f both read column 2.
constexpr int32_t lookup(const HalfTable& t, int sq) { return t[rank_of(sq)][edge_distance(file_of(sq))]; }

}  // namespace

MidEnd pst_one_side(const BoardView& v, int side) {
  struct Tables {
    int role;
    const HalfTable* mid;
    const HalfTable* end;
  };
  static constexpr Tables TABLES[] = {{KNIGHT, &KNIGHT_MID, &KNIGHT_END},
                                      {BISHOP, &BISHOP_MID, &BISHOP_END},
                                      {ROOK, &ROOK_MID, &ROOK_END},
                                      {QUEEN, &QUEEN_MID, &QUEEN_END}};
  // XOR 63 equals 63 minus the square, which reverses ranks and files; the file reversal changes
  // nothing because lookup is symmetric. A black knight on g8 (62) becomes b1 (1) and adds -30 and
  // -38, just like a white knight on b1 or g1.
  int flip = side == WHITE ? 0 : 63;
  MidEnd s;
  for (const auto& t : TABLES) {
    for (Bits b = v.pieces(side, t.role); b;) {
      // The flip applies to the popped square, after the bitboard was read in real board
      // coordinates.
      int sq = pop_lsb(b) ^ flip;
      s.mid += lookup(*t.mid, sq);
      s.end += lookup(*t.end, sq);
    }
  }
  // A negative square means the side has no king, and indexing with it would leave the table.
  if (int k = v.king(side); k >= 0) s.mid += lookup(KING_MID, k ^ flip);
  return s;
}

}  // namespace eval::pieces
