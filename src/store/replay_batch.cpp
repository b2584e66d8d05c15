#include "store/replay_batch.h"

#include <tbb/parallel_for.h>

namespace store {

std::vector<core::Replayed> replay_batch(std::span<const pgn::ParsedGame> games) {
  std::vector<core::Replayed> out(games.size());
  // Each result goes to its own slot, so the order is the batch order
  // whatever the scheduling.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, games.size(), 64), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) out[i] = core::replay_mainline(games[i].sans);
  });
  return out;
}

}  // namespace store
