// Batched PGN import with the position index. Games are parsed ahead on a
// thread of their own; each batch is replayed and turned into sorted runs
// of rows on the data-parallel pool, and then written in one write
// transaction, its large tables merged side by side, so a batch is either
// stored whole with its counters or not at all.
#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <tbb/parallel_for.h>

#include "base/side_by_side.h"
#include "store/db.h"
#include "store/internal/batch_rows.h"
#include "store/internal/engine.h"
#include "store/internal/game_feed.h"
#include "store/internal/position_map.h"
#include "store/internal/replay_batch.h"
#include "store/internal/table_io.h"
#include "store/internal/tables.h"
#include "zelk/zelk.h"

namespace store {
namespace {

constexpr uint32_t kProgressEvery = 500;
// Games parsed ahead at most. The next batch is taken while the one before
// is written, so the parser threads need to be ahead by a fraction of a
// batch only; a whole batch parsed ahead held some 150 MB more at the peak.
constexpr uint32_t kMaxReadAhead = 10000;

// Fills the position map from every `hash` row. Tens of millions of rows:
// they are read in key ranges on the pool, each range in its own read
// transaction (nothing else writes `hash` while an import runs), and put
// straight into the map's slots for those keys.
Result<void> load_positions(zelk::Database& store, PositionMap& positions) {
  constexpr size_t kParts = 64;
  std::vector<PositionMap::PartFiller> fillers;
  fillers.reserve(kParts);
  for (size_t p = 0; p < kParts; ++p) fillers.push_back(positions.part_filler(p, kParts));
  std::vector<std::optional<Error>> failures(kParts);
  tbb::parallel_for(size_t{0}, kParts, [&](size_t p) {
    auto load = [&]() -> Result<void> {
      auto txn = TRY(store.begin_read());
      auto hash = TRY(txn.open_table(tables::kHash));
      auto first = zelk::Value<uint64_t>::as_bytes(PositionMap::part_start(p, kParts));
      auto range = TRY(hash.range(p + 1 == kParts ? zelk::RangeBounds::from(std::move(first))
                                                  : zelk::RangeBounds::between(
                                                        std::move(first), zelk::Value<uint64_t>::as_bytes(
                                                                              PositionMap::part_start(p + 1, kParts)))));
      while (auto item = TRY(range.next())) fillers[p].insert(TRY(item->first.value()), TRY(item->second.value()));
      return {};
    };
    if (auto done = load(); !done) failures[p] = std::move(done).error();
  });
  for (size_t p = 0; p < kParts; ++p) {
    if (failures[p]) return base::fail(std::move(*failures[p]));
    positions.merge(fillers[p]);
  }
  return {};
}

// Writes a prepared batch and its counters in one write transaction: the
// transaction only writes sorted runs. The tables are independent trees, so
// the large ones are merged side by side. The counters are read again inside
// the transaction and written with the batch's own additions, so a counter
// committed by another writer since the import began is never set back; the
// batch's ids were taken from `before`, so counters that moved on from it
// stop the batch before it writes anything.
Result<void> write_batch(zelk::Database& store, const BatchRows& rows, const ImportCounters& before,
                         const ImportCounters& after) {
  auto txn = TRY(store.begin_write());
  {
    auto meta = TRY(txn.open_table(tables::kMeta));
    const uint64_t next_game_id = TRY(read_meta(meta, meta_keys::kNextGameId));
    const uint64_t next_position_id = TRY(read_meta(meta, meta_keys::kNextPositionId));
    const uint64_t occurrences = TRY(read_meta(meta, meta_keys::kOccurrences));
    if (next_game_id != before.next_game_id || next_position_id != before.next_position_id) {
      return base::fail(Error::io("the database's id counters changed during the import; batch not written"));
    }
    auto games_t = TRY(txn.open_table(tables::kGames));
    auto date_t = TRY(txn.open_table(tables::kGameDate));
    auto player_t = TRY(txn.open_table(tables::kIdxPlayer));
    auto rating_t = TRY(txn.open_table(tables::kIdxRating));
    auto eco_t = TRY(txn.open_table(tables::kIdxEco));
    auto hash_t = TRY(txn.open_table(tables::kHash));
    auto positions_t = TRY(txn.open_table(tables::kPositions));
    auto occ_t = TRY(txn.open_multimap_table(tables::kOcc));
    auto tree_t = TRY(txn.open_table(tables::kGameTree));
    auto features_t = TRY(txn.open_multimap_table(tables::kFeaturesSeg));
    auto material_t = TRY(txn.open_multimap_table(tables::kMaterialSeg));

    // A job that merges one run into one table.
    auto merge = [](auto& table, const auto& run) -> std::function<Result<void>()> {
      return [&table, &run]() -> Result<void> {
        TRY_VOID(table.insert_sorted(run));
        return {};
      };
    };
    const std::function<Result<void>()> jobs[] = {
        [&]() -> Result<void> {
          TRY_VOID(games_t.insert_sorted(rows.games));
          TRY_VOID(tree_t.insert_sorted(rows.trees));
          TRY_VOID(date_t.insert_sorted(rows.dates));
          TRY_VOID(player_t.insert_sorted(rows.players));
          TRY_VOID(rating_t.insert_sorted(rows.ratings));
          TRY_VOID(eco_t.insert_sorted(rows.ecos));
          TRY(meta.insert(meta_keys::kNextGameId, next_game_id + (after.next_game_id - before.next_game_id)));
          TRY(meta.insert(meta_keys::kNextPositionId,
                          next_position_id + (after.next_position_id - before.next_position_id)));
          TRY(meta.insert(meta_keys::kOccurrences, occurrences + (after.occurrences - before.occurrences)));
          return {};
        },
        merge(occ_t, rows.occ),
        merge(hash_t, rows.hash),
        merge(positions_t, rows.positions),
        [&]() -> Result<void> {
          TRY_VOID(features_t.insert_sorted(rows.features));
          TRY_VOID(material_t.insert_sorted(rows.materials));
          return {};
        },
    };
    // Each table on a thread of its own: the pool is busy preparing the
    // next batch meanwhile, and a job waiting for it would hold up the write.
    TRY_VOID(base::side_by_side_on_threads<Error>(jobs));
  }
  TRY_VOID(txn.commit());
  return {};
}

// The counters after a prepared batch of `games` games.
ImportCounters counters_after(const ImportCounters& before, size_t games, const BatchRows& rows) {
  ImportCounters c = before;
  c.next_game_id += static_cast<uint32_t>(games);
  c.next_position_id += rows.new_positions;
  c.occurrences += rows.occurrences;
  return c;
}

void add_stats(ImportStats& stats, size_t games, const BatchRows& rows) {
  stats.games += static_cast<uint32_t>(games);
  stats.new_positions += rows.new_positions;
  stats.occurrences += rows.occurrences;
  stats.truncated_games += rows.truncated_games;
  stats.partly_indexed_games += rows.partly_indexed_games;
}

// One batch on its way through the import: its games as taken from the
// feed (dropped once its rows are prepared), how the taking ended, and its
// rows.
struct BatchSlot {
  std::vector<pgn::ParsedGame> games;
  size_t count = 0;                        // games taken
  std::optional<pgn::IoError> read_error;  // reading failed after them
  bool end = false;                        // the stream ended after them
  bool cancelled = false;                  // the caller asked to stop at the last of them
  BatchRows rows;
};

}  // namespace

// The import runs as a pipeline of two batches. While a batch is written on
// a thread of its own (its write transaction begins and ends there), this
// thread takes the next one from the feed and replays and prepares it on
// the pool, which needs the position map to hold the written batch's new
// positions: they are added first, while the batch is written (a failure of
// the write ends the import, which drops the map). Games count as read as
// they are taken, with a progress call and the cancel test at every 500th,
// so the caller hears of a batch while it fills, also while the batch
// before it is being written. What is stored stays that of storing one
// batch after the other: a cancel or a read failure seen while the next
// batch fills lets the write in hand finish, as it would have finished
// before that batch was read, and drops the batch being filled; a failed
// write ends the import with its error, whatever was read meanwhile.
Result<ImportStats> Db::import_batched(pgn::ByteSource& source, uint32_t batch_size, ImportProgress progress,
                                       BatchCommitted committed, size_t batch_bytes) {
  std::lock_guard one_import(import_mutex_);
  ImportCounters counters;
  {
    auto txn = TRY(engine_of(*this).begin_read());
    auto meta = TRY(txn.open_table(tables::kMeta));
    counters.next_game_id = static_cast<uint32_t>(TRY(read_meta(meta, meta_keys::kNextGameId)));
    counters.next_position_id = static_cast<uint32_t>(TRY(read_meta(meta, meta_keys::kNextPositionId)));
    counters.occurrences = TRY(read_meta(meta, meta_keys::kOccurrences));
  }

  const uint32_t size = std::max<uint32_t>(batch_size, 1);
  // The feed parses up to a batch ahead while a batch is being stored (and
  // while the position map is loaded).
  GameFeed feed(source, std::min<uint32_t>(size, kMaxReadAhead));

  PositionMap positions(counters.next_position_id);
  if (counters.next_position_id != 0) TRY_VOID(load_positions(engine_of(*this), positions));
  last_import_map_bytes_.store(positions.memory(), std::memory_order_relaxed);
  auto note_map_size = [&] {
    last_import_map_bytes_.store(std::max<uint64_t>(last_import_map_bytes_.load(std::memory_order_relaxed),
                                                    positions.memory()),
                                 std::memory_order_relaxed);
  };

  ImportStats stats;
  uint32_t read = 0;
  // Takes up to a batch of games from the feed and counts each as read.
  // The cancel test for the game that fills a batch comes before that batch
  // is written, so a cancel there drops even a full batch. A batch also
  // ends once its games hold `batch_bytes`, so that games near their own
  // bounds (a small compressed file can hold thousands of them) cannot
  // fill memory: real games end a batch by their count long before.
  auto take = [&](BatchSlot& slot) {
    slot.games.clear();
    slot.read_error.reset();
    slot.end = false;
    slot.cancelled = false;
    size_t held = 0;
    while (slot.games.size() < size && held < batch_bytes) {
      auto next = feed.next();
      if (!next) {
        slot.read_error = std::move(next).error();
        break;
      }
      if (!*next) {
        slot.end = true;
        break;
      }
      held += pgn::held_bytes(**next);
      slot.games.push_back(std::move(**next));
      ++read;
      if (read % kProgressEvery == 0 && progress && !progress(read)) {
        slot.cancelled = true;
        break;
      }
    }
    slot.count = slot.games.size();
  };
  // Replays and prepares a slot's games, whose first game gets the id
  // `before.next_game_id`, then drops the parsed games.
  BatchWork work;  // one batch is prepared at a time
  auto prepare = [&](BatchSlot& slot, const ImportCounters& before) {
    if (slot.count == 0) return;
    replay_batch(slot.games, positions, work.replay, slot.rows.setups);
    // The main lines are replayed: their SAN texts, most of a parsed
    // game's memory, are not needed for the rows.
    tbb::parallel_for(size_t{0}, slot.games.size(),
                      [&](size_t g) { std::vector<rules::San>().swap(slot.games[g].sans); });
    prepare_batch_rows(slot.games, before.next_game_id, before.next_position_id, work, slot.rows);
    std::vector<pgn::ParsedGame>().swap(slot.games);
  };
  // Whether a slot's batch goes no further: taking it was cancelled or
  // failed to read.
  auto stopped = [](const BatchSlot& slot) { return slot.cancelled || slot.read_error.has_value(); };

  std::array<BatchSlot, 2> slots;
  BatchSlot* current = &slots[0];
  BatchSlot* next = &slots[1];
  take(*current);
  if (!stopped(*current)) prepare(*current, counters);
  for (;;) {
    if (current->cancelled) {
      stats.cancelled = true;
      return stats;
    }
    if (current->read_error) return base::fail(Error(std::move(*current->read_error)));
    if (current->count == 0) break;
    const ImportCounters after = counters_after(counters, current->count, current->rows);
    const bool more = !current->end;
    // Until get(), the write shares the slot's rows and the counters.
    auto writing = std::async(std::launch::async,
                              [&, rows = &current->rows] { return write_batch(engine_of(*this), *rows, counters, after); });
    if (more) {
      // The write never reads the map, so the batch's new positions are
      // merged into it meanwhile.
      positions.add_sorted(current->rows.hash);
      note_map_size();
      take(*next);
      if (!stopped(*next)) prepare(*next, after);
    }
    auto written = writing.get();
    if (!written) return base::fail(std::move(written).error());
    counters = after;
    add_stats(stats, current->count, current->rows);
    if (committed) committed(stats);
    if (!more) break;
    std::swap(current, next);
  }
  if (progress) progress(read);
  stats.cancelled = false;
  return stats;
}

}  // namespace store
