#include "store/replay_batch.h"

#include <tbb/parallel_for.h>

#include "core/replay.h"

namespace store {
namespace {

GameReplay compact(core::Replayed r, const PositionMap& known) {
  GameReplay out;
  out.move_bytes = std::move(r.move_bytes);
  out.truncated = r.error.has_value();
  const size_t n = r.position_infos.size();
  out.zobrist.reserve(n);
  out.setup_end.reserve(n);
  out.feature_end.reserve(n);
  for (const core::PositionInfo& info : r.position_infos) {
    out.zobrist.push_back(info.zobrist);
    if (!known.find(info.zobrist)) {
      out.setups.insert(out.setups.end(), info.setup.begin(), info.setup.end());
      out.features.insert(out.features.end(), info.features.begin(), info.features.end());
    }
    out.setup_end.push_back(static_cast<uint32_t>(out.setups.size()));
    out.feature_end.push_back(static_cast<uint32_t>(out.features.size()));
  }
  out.setups.shrink_to_fit();
  out.features.shrink_to_fit();
  return out;
}

}  // namespace

std::vector<GameReplay> replay_batch(std::span<const pgn::ParsedGame> games, const PositionMap& known) {
  std::vector<GameReplay> out(games.size());
  // Each result goes to its own slot, so the order is the batch order
  // whatever the scheduling.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, games.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) out[i] = compact(core::replay_mainline(games[i].sans), known);
  });
  return out;
}

}  // namespace store
