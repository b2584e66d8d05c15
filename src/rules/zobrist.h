// Zobrist keys: 781 random 64-bit keys from a fixed SplitMix64 seed. The
// table and the hash rule identify positions in every stored and downloaded
// database, so neither may ever change.
#pragma once

#include <array>
#include <cstdint>

#include "rules/types.h"

namespace rules {
class Chess;
struct Move;
}

namespace rules::zobrist {

struct Keys {
  std::array<uint64_t, 768> pieces;     // colour * 384 + role * 64 + square
  std::array<uint64_t, 8> en_passant;   // by file a..h
  std::array<uint64_t, 4> castling;     // h1, a1, h8, a8
  uint64_t side;                        // Black to move

  uint64_t piece(Color c, Role r, Square s) const { return pieces[index(c) * 384 + index(r) * 64 + s.index]; }
};

// The table, built on first use and shared read-only by all threads.
const Keys& keys();

// The key of a position (move counters play no part).
uint64_t hash(const Chess& pos);

// hash(after) from hash(before) = `key`, where `after` is `before` with the
// legal move `m` played: only the keys the move changes are applied.
uint64_t hash_after(uint64_t key, const Chess& before, const Move& m, const Chess& after);

}  // namespace rules::zobrist
