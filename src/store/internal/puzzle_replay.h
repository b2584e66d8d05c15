// A puzzle's line of positions: its FEN, then the position after each of
// its UCI moves, up to the first move that does not read or is not legal.
// The import indexes every such position; the search through a position
// replays a stored puzzle again to confirm an index hit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/position_info.h"

namespace store {

struct PuzzleReplay {
  // Index 0 the starting position, k the position after the k-th move;
  // empty when the FEN does not read.
  std::vector<core::PositionInfo> positions;
  // Every move was played.
  bool complete = false;
};

PuzzleReplay replay_puzzle(std::string_view fen, std::span<const std::string> moves);

// The same replay giving only each position's Zobrist key, appended to
// `keys` (nothing when the FEN does not read); returns `complete`.
bool replay_puzzle_keys(std::string_view fen, std::span<const std::string> moves, std::vector<uint64_t>& keys);

// The same into `keys`, which has room for moves.size() + 1 keys; returns
// how many were written (0 when the FEN does not read) and sets `complete`.
size_t replay_puzzle_keys(std::string_view fen, std::span<const std::string_view> moves, uint64_t* keys,
                          bool& complete);

}  // namespace store
