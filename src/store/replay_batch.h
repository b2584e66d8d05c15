// Replay of one import batch: every game's main line replayed on the
// data-parallel pool, the results in batch order. Runs before the batch's
// write transaction so that the transaction only writes rows.
#pragma once

#include <span>
#include <vector>

#include "core/replay.h"
#include "pgn/game_reader.h"

namespace store {

std::vector<core::Replayed> replay_batch(std::span<const pgn::ParsedGame> games);

}  // namespace store
