/*
 * Computes the attack tables that move generation looks up, once, while static objects are being
 * initialised. The Builder constructor fills them in a fixed order: single steps and rays first,
 * then the between and line tables, which are derived from the rays. First-rank attacks and the
 * bishop magics follow. At run time `attacks` picks the lookup for a role, while sliding_attacks
 * walks the board directly and needs no table.
 */
#include "rules/attacks.h"

#include <cstring>
#include <vector>

#include "rules/magic_numbers.h"

namespace rules {
namespace {

constexpr std::array<Direction, 8> kKnightSteps{{{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}}};
constexpr std::array<Direction, 8> kKingSteps{{{1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}}};

// Targets off the board are dropped, so a knight on a1 yields only b3 and c2.
uint64_t steps(Square s, const std::array<Direction, 8>& list) {
  uint64_t out = 0;
  for (Direction d : list)
    if (auto t = Square::try_from_coords(s.file() + d.file, s.rank() + d.rank)) out |= uint64_t{1} << t->index;
  return out;
}

// The first occupied square is included and ends the walk: from a1 along the rank with a piece on
// d1, the result is b1, c1 and d1. The piece's colour is not looked at, so own pieces are included
// too.
uint64_t walk_ray(Square s, Direction d, uint64_t occupied) {
  uint64_t out = 0;
  int f = s.file() + d.file, r = s.rank() + d.rank;
  while (f >= 0 && f < 8 && r >= 0 && r < 8) {
    const uint64_t bit = uint64_t{1} << (r * 8 + f);
    out |= bit;
    if (occupied & bit) break;
    f += d.file;
    r += d.rank;
  }
  return out;
}

uint64_t walk_rays(Square s, const std::array<Direction, 4>& dirs, uint64_t occupied) {
  uint64_t out = 0;
  for (Direction d : dirs) out |= walk_ray(s, d, occupied);
  return out;
}

// Squares whose occupancy matters for a slider on `s`: the rays without
// their last square on the edge.
uint64_t relevant_mask(Square s, const std::array<Direction, 4>& dirs) {
  uint64_t out = 0;
  for (Direction d : dirs) {
    int f = s.file() + d.file, r = s.rank() + d.rank;
    // Looks one step ahead so that the last square is left out: a bishop on a1 gets b2 to g7.
    // Whether h8 is occupied cannot change the attack set, and omitting it halves the table.
    while (f + d.file >= 0 && f + d.file < 8 && r + d.rank >= 0 && r + d.rank < 8) {
      out |= uint64_t{1} << (r * 8 + f);
      f += d.file;
      r += d.rank;
    }
  }
  return out;
}

// xorshift64*: a fixed seed makes the search, and so start-up time, the
// same on every run.
struct Prng {
  // Must never be zero, since the shifts and xors would then yield zero for ever.
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  // Combining three draws leaves about one bit in eight set. Multipliers with few bits set are
  // more likely to work as magics.
  uint64_t sparse() { return next() & next() & next(); }
};

// Finds a magic for every square and fills its slice of `storage`, trying
// the kept number of each square first.
void build_magics(detail::Magic (&magics)[64], const std::array<Direction, 4>& dirs, const uint64_t (&kept)[64],
                  std::vector<uint64_t>& storage, Prng& rng) {
  std::vector<uint64_t> occupancy(4096), reference(4096);
  // Records which attempt last wrote a slot, so the table need not be cleared between attempts.
  std::vector<unsigned> epoch(4096, 0);
  unsigned attempt = 0;
  std::size_t offset = 0;
  std::vector<std::size_t> offsets(64);
  for (int i = 0; i < 64; ++i) {
    const Square s(i);
    const uint64_t mask = relevant_mask(s, dirs);
    const int bits = std::popcount(mask);
    offsets[i] = offset;
    offset += std::size_t{1} << bits;
  }
  // All slices are measured before the storage is allocated, because the table pointers taken
  // below would dangle if it grew afterwards.
  storage.assign(offset, 0);
  for (int i = 0; i < 64; ++i) {
    const Square s(i);
    detail::Magic& m = magics[i];
    m.mask = relevant_mask(s, dirs);
    const int bits = std::popcount(m.mask);
    // Keeps just the top `bits` bits of the product: a 6-bit mask gives shift 58 and indexes 0 to
    // 63.
    m.shift = 64 - bits;
    uint64_t* table = storage.data() + offsets[i];
    m.table = table;
    // Carry-rippler walk over every subset of the mask.
    std::size_t n = 0;
    uint64_t b = 0;
    do {
      occupancy[n] = b;
      reference[n] = walk_rays(s, dirs, b);
      ++n;
      // Subtracting the mask carries through the unused bits and so steps to the next subset. Mask
      // 101 gives 000, 001, 100, 101 and then 000, which ends the walk.
      b = (b - m.mask) & m.mask;
    } while (b);
    for (bool first = true;; first = false) {
      m.magic = first ? kept[i] : rng.sparse();
      // A cheap filter: a product with few high bits set rarely spreads the indexes well, so it is
      // dropped before the full test.
      if (std::popcount((m.mask * m.magic) >> 56) < 6) continue;
      ++attempt;
      bool ok = true;
      for (std::size_t k = 0; k < n && ok; ++k) {
        const std::size_t idx = ((occupancy[k] & m.mask) * m.magic) >> m.shift;
        if (epoch[idx] < attempt) {
          epoch[idx] = attempt;
          table[idx] = reference[k];
        } else if (table[idx] != reference[k]) {
          ok = false;
        }
      }
      if (ok) break;
    }
  }
}

// The magics keep raw pointers into this vector, so it must not be resized once the builder has
// run.
__attribute__((init_priority(200))) std::vector<uint64_t> g_bishop_storage;

struct Builder {
  Builder() {
    detail::AttackTables& t = detail::tables;
    for (int i = 0; i < 64; ++i) {
      const Square s(i);
      t.knight[i] = steps(s, kKnightSteps);
      t.king[i] = steps(s, kKingSteps);
      for (int c = 0; c < 2; ++c) {
        // Index 0 captures towards higher ranks and index 1 towards lower ones.
        const int d = c == 0 ? 1 : -1;
        uint64_t a = 0;
        for (int df : {-1, 1})
          if (auto x = Square::try_from_coords(s.file() + df, s.rank() + d)) a |= uint64_t{1} << x->index;
        t.pawn[c][i] = a;
      }
      for (int d = 0; d < 4; ++d) {
        // Rays 0 to 3 are the bishop directions and 4 to 7 the rook directions, all walked on an
        // empty board. The next loop relies on this numbering.
        t.ray[d][i] = walk_ray(s, kBishopDirections[d], 0);
        t.ray[4 + d][i] = walk_ray(s, kRookDirections[d], 0);
      }
    }
    for (int a = 0; a < 64; ++a) {
      for (int d = 0; d < 8; ++d) {
        const Direction dir = d < 4 ? kBishopDirections[d] : kRookDirections[d - 4];
        // Depends on the order of the direction arrays: diagonals pair as 0 with 3 and 1 with 2,
        // straight rays as 4 with 5 and 6 with 7.
        const int opposite = d < 4 ? (3 - d) : 4 + ((d - 4) ^ 1);
        uint64_t full = t.ray[d][a] | t.ray[opposite][a] | (uint64_t{1} << a);
        int f = Square(a).file() + dir.file, r = Square(a).rank() + dir.rank;
        uint64_t between = 0;
        while (f >= 0 && f < 8 && r >= 0 && r < 8) {
          const int b = r * 8 + f;
          // Stored before `b` itself is added, so both ends are excluded: a1 to d1 gives b1 and
          // c1. Pairs that share no line are not written here.
          t.between[a][b] = between;
          t.line[a][b] = full;
          between |= uint64_t{1} << b;
          f += dir.file;
          r += dir.rank;
        }
      }
    }
    for (int inner = 0; inner < 64; ++inner) {
      // The edge files never change the result, so six bits for files b to g suffice. An `inner`
      // of 4 becomes bit 3, the d-file, and from the a-file the attacks are b, c and d, or 14.
      const int occupied = inner << 1;
      for (int file = 0; file < 8; ++file) {
        uint8_t a = 0;
        for (int f = file + 1; f < 8; ++f) {
          a |= static_cast<uint8_t>(1 << f);
          if (occupied & (1 << f)) break;
        }
        for (int f = file - 1; f >= 0; --f) {
          a |= static_cast<uint8_t>(1 << f);
          if (occupied & (1 << f)) break;
        }
        t.rank_attacks[inner][file] = a;
      }
    }
    Prng rng{0x9E3779B97F4A7C15ULL};
    build_magics(t.bishop, kBishopDirections, detail::kBishopMagics, g_bishop_storage, rng);
  }
};

}  // namespace

namespace detail {
AttackTables tables;
}  // namespace detail

namespace {
// Runs ahead of ordinary static initialisers, so positions made in other
// files' static initialisers already find the tables ready. The storage
// vectors are constructed first (same priority, earlier in this file).
__attribute__((init_priority(200))) const Builder g_builder;
}  // namespace

Bitboard sliding_attacks(Square s, const std::array<Direction, 4>& dirs, Bitboard occupied) {
  return Bitboard(walk_rays(s, dirs, occupied.bits));
}

// Colour matters only for pawns and occupancy only for sliders. For a pawn these are the capture
// squares, not its forward moves.
Bitboard attacks(Square s, Color c, Role r, Bitboard occupied) {
  switch (r) {
    case Role::Pawn: return pawn_attacks(c, s);
    case Role::Knight: return knight_attacks(s);
    case Role::Bishop: return bishop_attacks(s, occupied);
    case Role::Rook: return rook_attacks(s, occupied);
    case Role::Queen: return queen_attacks(s, occupied);
    case Role::King: return king_attacks(s);
  }
  return Bitboard();
}

}  // namespace rules
