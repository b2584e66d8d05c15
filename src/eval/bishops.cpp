#include <bit>

#include "eval/pieces.h"

namespace eval::pieces {
namespace {

// A bishop of White on one of `bishop` trapped by a Black pawn on one of
// `pawn`; Black's patterns are these squares mirrored top to bottom.
struct TrappedPattern {
  Bits bishop;
  Bits pawn;
};

constexpr Bits sq(int file, int rank) { return bit(make_square(file, rank - 1)); }

constexpr TrappedPattern TRAPPED[] = {
    {sq(0, 7) | sq(1, 8), sq(1, 6) | sq(2, 7)},                          // a7 b8 / b6 c7
    {sq(7, 7) | sq(6, 8), sq(6, 6) | sq(5, 7)},                          // h7 g8 / g6 f7
    {sq(7, 6) | sq(6, 7) | sq(5, 8) | sq(7, 8), sq(6, 5) | sq(5, 6) | sq(4, 7)},  // h6 g7 f8 h8 / g5 f6 e7
    {sq(0, 6) | sq(1, 7) | sq(0, 8) | sq(2, 8), sq(1, 5) | sq(2, 6) | sq(3, 7)},  // a6 b7 a8 c8 / b5 c6 d7
};

constexpr int TRAPPED_BISHOP = -188;

Bits mirror_ranks(Bits b) { return std::byteswap(b); }

}  // namespace

MidEnd bishops_one_side(const BoardView& v, int side) {
  int other = side ^ 1;
  Bits bishops = v.pieces(side, BISHOP), pawns = v.pieces(side, PAWN);
  int n_pawns = std::popcount(pawns);
  MidEnd s;

  if (std::popcount(bishops) == 1) {
    Bits colour = (bishops & LIGHT_SQUARES) ? LIGHT_SQUARES : ~LIGHT_SQUARES;
    int same = std::popcount(pawns & colour), opposite = n_pawns - same;
    if (n_pawns >= 5 && same > opposite + 2) s += {5 * (opposite - same), 4 * (opposite - same)};
  } else if (std::popcount(bishops) >= 2) {
    s += {42, 69};
  }

  Bits their_bishops = v.pieces(other, BISHOP);
  if (std::popcount(their_bishops) == 1 && n_pawns > 0) {
    Bits colour = (their_bishops & LIGHT_SQUARES) ? LIGHT_SQUARES : ~LIGHT_SQUARES;
    s.end += -2 * std::popcount(pawns & colour) / n_pawns;
  }

  Bits their_pawns = v.pieces(other, PAWN);
  for (const auto& p : TRAPPED) {
    Bits b = side == WHITE ? p.bishop : mirror_ranks(p.bishop);
    Bits e = side == WHITE ? p.pawn : mirror_ranks(p.pawn);
    if ((bishops & b) && (their_pawns & e)) s += {TRAPPED_BISHOP, TRAPPED_BISHOP};
  }
  return s;
}

}  // namespace eval::pieces
