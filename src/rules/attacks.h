// Attack sets of pieces. Bishop attacks come from magic-indexed tables built
// once at program start, rook attacks from bit arithmetic and a small table;
// sliding_attacks walks rays and serves any direction list.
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
// square it reaches. Walks the rays (serves any direction list).
Bitboard sliding_attacks(Square s, const std::array<Direction, 4>& dirs, Bitboard occupied);

namespace detail {

// Magic multiply-shift index into a slider's attack table.
struct Magic {
  uint64_t mask;
  uint64_t magic;
  const uint64_t* table;
  unsigned shift;
  uint64_t attacks(uint64_t occupied) const { return table[((occupied & mask) * magic) >> shift]; }
};

struct AttackTables {
  uint64_t pawn[2][64];
  uint64_t knight[64];
  uint64_t king[64];
  Magic bishop[64];
  uint64_t between[64][64];
  uint64_t line[64][64];
  uint64_t ray[8][64];
  // Files a rook on a given file attacks along its rank, by the occupancy
  // of the six inner files (b..g) of that rank.
  uint8_t rank_attacks[64][8];
};

// Filled at start-up before the ordinary static initialisers of the program
// run; read-only afterwards.
extern AttackTables tables;

}  // namespace detail

inline Bitboard pawn_attacks(Color c, Square s) { return Bitboard(detail::tables.pawn[index(c)][s.index]); }
inline Bitboard knight_attacks(Square s) { return Bitboard(detail::tables.knight[s.index]); }
inline Bitboard king_attacks(Square s) { return Bitboard(detail::tables.king[s.index]); }
inline Bitboard bishop_attacks(Square s, Bitboard occupied) {
  return Bitboard(detail::tables.bishop[s.index].attacks(occupied.bits));
}
// Rook attacks without the large magic table (800 KB, so most of its reads
// miss the cache in replay): the file by subtraction on the file's pieces
// and on their byte-swapped mirror, the rank from a 512-byte table.
inline Bitboard rook_attacks(Square s, Bitboard occupied) {
  const uint64_t occ = occupied.bits;
  const int file = s.index & 7, rank = s.index >> 3;
  const uint64_t bit = uint64_t{1} << s.index;
  const uint64_t file_mask = (uint64_t{0x0101010101010101} << file) & ~bit;
  const uint64_t o = occ & file_mask;
  const uint64_t up = o - 2 * bit;
  const uint64_t down = __builtin_bswap64(__builtin_bswap64(o) - 2 * __builtin_bswap64(bit));
  const uint64_t on_file = (up ^ down) & file_mask;
  const unsigned inner = static_cast<unsigned>(occ >> (rank * 8 + 1)) & 63;
  return Bitboard(on_file | (uint64_t{detail::tables.rank_attacks[inner][file]} << (rank * 8)));
}
inline Bitboard queen_attacks(Square s, Bitboard occupied) {
  return bishop_attacks(s, occupied) | rook_attacks(s, occupied);
}

// Squares attacked by a piece of colour `c` and role `r` on `s`. Own pieces
// are not removed.
Bitboard attacks(Square s, Color c, Role r, Bitboard occupied);

// Squares strictly between a and b on a shared line (empty when none).
inline Bitboard between(Square a, Square b) { return Bitboard(detail::tables.between[a.index][b.index]); }
// The whole line through a and b (empty when they share none).
inline Bitboard line(Square a, Square b) { return Bitboard(detail::tables.line[a.index][b.index]); }
// The squares from `s` outwards along one of the eight directions, numbered
// 0..7 as kBishopDirections then kRookDirections (s itself excluded).
inline Bitboard ray(int direction, Square s) { return Bitboard(detail::tables.ray[direction][s.index]); }

}  // namespace rules
