// Replay of one import batch: every game's main line replayed on the
// data-parallel pool, the results in batch order. Runs before the batch's
// write transaction so that the transaction only writes rows.
//
// A batch holds tens of thousands of games and millions of plies, so each
// game's result is kept flat: one Zobrist key per ply, and the packed setup
// and piece features only for plies whose position the database did not
// know when the batch began (only a new position needs them).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pgn/game_reader.h"
#include "store/position_map.h"

namespace store {

struct GameReplay {
  std::vector<uint8_t> move_bytes;
  bool truncated = false;
  std::vector<uint64_t> zobrist;       // the position after each ply
  std::vector<uint32_t> setup_end;     // per ply: end of its setup in `setups`
  std::vector<uint8_t> setups;
  std::vector<uint32_t> feature_end;   // per ply: end of its features in `features`
  std::vector<uint16_t> features;

  size_t plies() const { return zobrist.size(); }
  std::span<const uint8_t> setup(size_t ply) const {
    uint32_t begin = ply ? setup_end[ply - 1] : 0;
    return {setups.data() + begin, setup_end[ply] - begin};
  }
  std::span<const uint16_t> piece_features(size_t ply) const {
    uint32_t begin = ply ? feature_end[ply - 1] : 0;
    return {features.data() + begin, feature_end[ply] - begin};
  }
};

// `known` is read concurrently and must not change during the call.
std::vector<GameReplay> replay_batch(std::span<const pgn::ParsedGame> games, const PositionMap& known);

}  // namespace store
