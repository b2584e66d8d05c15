// Attack sets of pieces. Sliding attacks come from magic-indexed tables built
// once at program start; sliding_attacks walks rays and serves any direction
// list.
#pragma once

#include <array>
#include <cstdint>

#include "rules/bitboard.h"
#include "rules/types.h"

namespace rules {

// A ray direction as (file step, rank step).
struct Direction {
  int8_t file;
  int8_t rank;
};

// The order of these lists is the order in which a slider's moves are
// listed, and so part of every stored game.
inline constexpr std::array<Direction, 4> kBishopDirections{{{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
inline constexpr std::array<Direction, 4> kRookDirections{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

// Union of the four rays from `s`; each ray stops after the first occupied
// square it reaches.
Bitboard sliding_attacks(Square s, const std::array<Direction, 4>& dirs, Bitboard occupied);

Bitboard pawn_attacks(Color c, Square s);
Bitboard knight_attacks(Square s);
Bitboard king_attacks(Square s);
Bitboard bishop_attacks(Square s, Bitboard occupied);
Bitboard rook_attacks(Square s, Bitboard occupied);
Bitboard queen_attacks(Square s, Bitboard occupied);

// Squares attacked by a piece of colour `c` and role `r` on `s`. Own pieces
// are not removed.
Bitboard attacks(Square s, Color c, Role r, Bitboard occupied);

// Squares strictly between a and b on a shared line (empty when none).
Bitboard between(Square a, Square b);
// The whole line through a and b (empty when they share none).
Bitboard line(Square a, Square b);
// The squares from `s` outwards along one of the eight directions,
// numbered 0..7 as kBishopDirections then kRookDirections.
Bitboard ray(int direction, Square s);

}  // namespace rules
