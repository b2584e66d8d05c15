#include "store/replay_batch.h"

#include <tbb/parallel_for.h>

#include "core/replay.h"

namespace store {

void replay_batch(std::span<const pgn::ParsedGame> games, const PositionMap& known, BatchReplay& out) {
  const size_t n = games.size();
  out.first_slot.resize(n + 1);
  out.first_slot[0] = 0;
  for (size_t g = 0; g < n; ++g) out.first_slot[g + 1] = out.first_slot[g] + games[g].sans.size();
  const size_t slots = out.first_slot[n];
  out.played.resize(n);
  out.truncated.resize(n);
  out.move_bytes.resize(slots);
  out.zobrist.resize(slots);
  out.id.resize(slots);
  out.setup_at.resize(slots);
  const size_t chunks = (n + BatchReplay::kChunkGames - 1) / BatchReplay::kChunkGames;
  out.setups.resize(chunks);
  std::vector<size_t> unknown(chunks);
  out.unknown = 0;

  // Each chunk writes only its own games' slots and its own buffer, so the
  // result is the same whatever the scheduling.
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    std::vector<uint8_t>& setups = out.setups[c];
    setups.clear();
    const size_t end = std::min(n, (c + 1) * BatchReplay::kChunkGames);
    for (size_t g = c * BatchReplay::kChunkGames; g < end; ++g) {
      core::Replayed r = core::replay_mainline(games[g].sans);
      const size_t first = out.first_slot[g];
      out.played[g] = static_cast<uint32_t>(r.move_bytes.size());
      out.truncated[g] = r.error.has_value();
      std::copy(r.move_bytes.begin(), r.move_bytes.end(), out.move_bytes.begin() + first);
      for (size_t i = 0; i < r.position_infos.size(); ++i) {
        const core::PositionInfo& info = r.position_infos[i];
        out.zobrist[first + i] = info.zobrist;
        if (auto id = known.find(info.zobrist)) {
          out.id[first + i] = *id;
          out.setup_at[first + i] = BatchReplay::kKnown;
        } else {
          out.setup_at[first + i] = static_cast<uint32_t>(setups.size());
          setups.insert(setups.end(), info.setup.begin(), info.setup.end());
          ++unknown[c];
        }
      }
    }
  });
  for (size_t u : unknown) out.unknown += u;
}

}  // namespace store
