// Attack sets as the evaluator needs them: the rules' attack tables on plain
// 64-bit sets (sliders stop at, and include, the first occupied square), plus
// a set-wise pawn attack helper.
#pragma once

#include "eval/board_view.h"
#include "rules/attacks.h"

namespace eval {

inline Bits knight_attacks(int sq) { return rules::knight_attacks(rules::Square(sq)).bits; }
inline Bits king_attacks(int sq) { return rules::king_attacks(rules::Square(sq)).bits; }
inline Bits bishop_attacks(int sq, Bits occ) {
  return rules::bishop_attacks(rules::Square(sq), rules::Bitboard(occ)).bits;
}
inline Bits rook_attacks(int sq, Bits occ) {
  return rules::rook_attacks(rules::Square(sq), rules::Bitboard(occ)).bits;
}
inline Bits queen_attacks(int sq, Bits occ) { return bishop_attacks(sq, occ) | rook_attacks(sq, occ); }

// Squares attacked by the pawns `pawns` of `side` (two squares diagonally
// forward; a pawn on the last rank attacks nothing).
constexpr Bits pawn_attacks(int side, Bits pawns) {
  constexpr Bits NOT_A = ~FILE_A, NOT_H = ~(FILE_A << 7);
  if (side == WHITE) return ((pawns & NOT_A) << 7) | ((pawns & NOT_H) << 9);
  return ((pawns & NOT_A) >> 9) | ((pawns & NOT_H) >> 7);
}

}  // namespace eval
