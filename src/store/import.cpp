// Batched PGN import with the position index. Games are parsed ahead on a
// thread of their own; each batch is replayed and turned into sorted runs
// of rows on the data-parallel pool, and then written in one write
// transaction, so a batch is either stored whole with its counters or not
// at all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <optional>
#include <utility>

#include <tbb/parallel_for.h>

#include "store/batch_rows.h"
#include "store/db.h"
#include "store/game_feed.h"
#include "store/position_map.h"
#include "store/replay_batch.h"
#include "store/table_io.h"
#include "store/tables.h"
#include "zelk/zelk.h"

namespace store {
namespace {

constexpr uint32_t kProgressEvery = 500;
// Games parsed ahead at most (memory: the parsed games of about one batch).
constexpr uint32_t kMaxReadAhead = 50000;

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

// Adds a batch's new pairs (sorted by key) to the position map: millions a
// batch, so each key range goes straight into its own slots on the pool.
void add_new_pairs(PositionMap& positions, std::span<const std::pair<uint64_t, uint32_t>> pairs) {
  constexpr size_t kParts = 64;
  positions.reserve(positions.size() + pairs.size());
  std::vector<PositionMap::PartFiller> fillers;
  fillers.reserve(kParts);
  for (size_t p = 0; p < kParts; ++p) fillers.push_back(positions.part_filler(p, kParts));
  auto first_of = [&](size_t p) {
    if (p == kParts) return pairs.end();
    return std::lower_bound(pairs.begin(), pairs.end(), PositionMap::part_start(p, kParts),
                            [](const auto& pair, uint64_t key) { return pair.first < key; });
  };
  tbb::parallel_for(size_t{0}, kParts, [&](size_t p) {
    for (auto it = first_of(p); it != first_of(p + 1); ++it) fillers[p].insert(it->first, it->second);
  });
  for (auto& filler : fillers) positions.merge(filler);
}

// Stores one batch, preparing it in `rows` (reused from batch to batch).
Result<void> store_batch(zelk::Database& store, std::span<const pgn::ParsedGame> games, ImportCounters& counters,
                         ImportStats& stats, PositionMap& positions, BatchRows& rows) {
  // Everything is prepared before the write transaction begins, which then
  // only writes sorted runs. The caller's counters, statistics and position
  // map change only after the commit, so a failed batch leaves them as they
  // were.
  auto cpu = [] { rusage u; getrusage(RUSAGE_SELF, &u); return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0; };
  double C0 = cpu();
  auto T0 = std::chrono::steady_clock::now();
  replay_batch(games, positions, rows.replay);
  auto T1 = std::chrono::steady_clock::now();
  double C1 = cpu();
  prepare_batch_rows(games, counters.next_game_id, counters.next_position_id, rows);
  auto T2 = std::chrono::steady_clock::now();
  double C2 = cpu();
  ImportCounters c = counters;
  c.next_game_id += static_cast<uint32_t>(games.size());
  c.next_position_id += rows.new_positions;
  c.occurrences += rows.occurrences;

  auto txn = TRY(store.begin_write());
  {
    auto meta = TRY(txn.open_table(tables::kMeta));
    auto games_t = TRY(txn.open_table(tables::kGames));
    auto date_t = TRY(txn.open_table(tables::kGameDate));
    auto player_t = TRY(txn.open_table(tables::kIdxPlayer));
    auto rating_t = TRY(txn.open_table(tables::kIdxRating));
    auto eco_t = TRY(txn.open_table(tables::kIdxEco));
    auto hash_t = TRY(txn.open_table(tables::kHash));
    auto positions_t = TRY(txn.open_table(tables::kPositions));
    auto occ_t = TRY(txn.open_multimap_table(tables::kOcc));
    auto tree_t = TRY(txn.open_table(tables::kGameTree));

    TRY_VOID(games_t.insert_sorted(rows.games));
    TRY_VOID(tree_t.insert_sorted(rows.trees));
    TRY_VOID(date_t.insert_sorted(rows.dates));
    TRY_VOID(player_t.insert_sorted(rows.players));
    TRY_VOID(rating_t.insert_sorted(rows.ratings));
    TRY_VOID(eco_t.insert_sorted(rows.ecos));
    TRY_VOID(positions_t.insert_sorted(rows.positions));
    TRY_VOID(occ_t.insert_sorted(rows.occ));
    TRY_VOID(hash_t.insert_sorted(rows.hash));

    TRY(meta.insert(meta_keys::kNextGameId, uint64_t{c.next_game_id}));
    TRY(meta.insert(meta_keys::kNextPositionId, uint64_t{c.next_position_id}));
    TRY(meta.insert(meta_keys::kOccurrences, c.occurrences));
  }
  {
    auto features_t = TRY(txn.open_multimap_table(tables::kFeaturesSeg));
    TRY_VOID(features_t.insert_sorted(rows.features));
  }
  {
    auto material_t = TRY(txn.open_multimap_table(tables::kMaterialSeg));
    TRY_VOID(material_t.insert_sorted(rows.materials));
  }
  auto T3 = std::chrono::steady_clock::now();
  TRY_VOID(txn.commit());
  auto T4 = std::chrono::steady_clock::now();

  counters = c;
  stats.games += static_cast<uint32_t>(games.size());
  stats.new_positions += rows.new_positions;
  stats.occurrences += rows.occurrences;
  stats.truncated_games += rows.truncated_games;
  add_new_pairs(positions, rows.hash);
  auto T5 = std::chrono::steady_clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  fprintf(stderr, "TIMING replay %.0f (cpu %.0f) prep %.0f (cpu %.0f) write %.0f commit %.0f map %.0f\n", ms(T0, T1), C1 - C0, ms(T1, T2), C2 - C1, ms(T2, T3), ms(T3, T4), ms(T4, T5));
  return {};
}

}  // namespace

Result<ImportStats> Db::import_batched(pgn::ByteSource& source, uint32_t batch_size, ImportProgress progress) {
  ImportCounters counters;
  {
    auto txn = TRY(store_->begin_read());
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
  if (counters.next_position_id != 0) TRY_VOID(load_positions(*store_, positions));

  std::vector<pgn::ParsedGame> batch;
  batch.reserve(size);
  ImportStats stats;
  BatchRows rows;
  uint32_t read = 0;
  for (;;) {
    auto next = feed.next();
    if (!next) return base::fail(Error(std::move(next).error()));
    if (!*next) break;
    batch.push_back(std::move(**next));
    ++read;
    // The cancel test comes first: a batch that has just become full is
    // dropped unstored when the user cancels at this game.
    if (read % kProgressEvery == 0 && progress && !progress(read)) {
      stats.cancelled = true;
      return stats;
    }
    if (batch.size() >= size) {
      TRY_VOID(store_batch(*store_, batch, counters, stats, positions, rows));
      batch.clear();
    }
  }
  if (!batch.empty()) TRY_VOID(store_batch(*store_, batch, counters, stats, positions, rows));
  if (progress) progress(read);
  stats.cancelled = false;
  return stats;
}


Result<void> Db::commit_batch(std::span<const pgn::ParsedGame> games, ImportCounters& counters, ImportStats& stats,
                              PositionMap& positions) {
  BatchRows rows;
  return store_batch(*store_, games, counters, stats, positions, rows);
}

}  // namespace store
