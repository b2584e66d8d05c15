// Puzzles through a position: the position index names candidates by
// Zobrist key, and each candidate is confirmed by replaying its puzzle and
// comparing the packed setup at the indexed ply, so a key collision never
// shows a puzzle that does not pass through the position.
#include <algorithm>

#include "core/position_info.h"
#include "core/records.h"
#include "store/db.h"
#include "store/internal/engine.h"
#include "store/internal/puzzle_replay.h"
#include "store/internal/tables.h"
#include "zelk/zelk.h"

namespace store {

Result<std::pair<size_t, std::vector<PuzzleHit>>> Db::find_puzzles(std::string_view fen, size_t limit) const {
  auto identity = core::identity_from_fen(fen);
  if (!identity) return base::fail(Error::query(identity.error()));
  const auto& [key, setup] = *identity;

  auto txn = TRY(engine_of(*this).begin_read());
  auto index = TRY(txn.open_multimap_table(tables::kPuzzleHash));
  auto puzzles = TRY(txn.open_table(tables::kPuzzles));
  std::vector<uint64_t> values;
  {
    auto stored = TRY(index.get(key));
    TRY_VOID(stored.for_each_decoded([&](uint64_t v) { values.push_back(v); }));
  }

  size_t total = 0;
  std::vector<PuzzleHit> hits;
  // Values come by id, then ply: a puzzle's replay serves all its values.
  std::optional<uint32_t> replayed_id;
  std::optional<core::PuzzleMeta> record;
  PuzzleReplay replay;
  for (uint64_t value : values) {
    const auto id = static_cast<uint32_t>(value >> 16);
    const auto ply = static_cast<uint16_t>(value & 0xFFFF);
    if (replayed_id != id) {
      replayed_id = id;
      record.reset();
      auto guard = TRY(puzzles.get(id));
      if (!guard) continue;
      record = TRY(core::decode_puzzle_meta(TRY(guard->value())));
      replay = replay_puzzle(record->fen, record->moves);
    }
    if (!record || ply >= replay.positions.size()) continue;
    if (replay.positions[ply].setup != setup) continue;
    // Every hit counts; only the first `limit` are kept.
    if (total++ < limit) hits.push_back(PuzzleHit{id, ply, *record});
  }
  return std::pair{total, std::move(hits)};
}

}  // namespace store
