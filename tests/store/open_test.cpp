#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/records.h"
#include "store/check.h"
#include "store/explorer.h"
#include "store/game_list.h"
#include "store/internal/tables.h"
#include "store/keys.h"
#include "support/crash_backend.h"
#include "support/db_internals.h"
#include "support/files.h"
#include "test_support.h"
#include "zelk/zelk.h"

namespace store {
namespace {

using testing::TempDir;

// Every table of a game database, opened with its types in a read
// transaction; the failures listed by name.
std::string missing_tables(zelk::Database& db) {
  namespace t = tables;
  auto txn = db.begin_read();
  if (!txn) return "no read transaction";
  std::string missing;
  auto table = [&](auto def) {
    if (!txn->open_table(def)) missing += std::string(def.name) + " ";
  };
  auto multimap = [&](auto def) {
    if (!txn->open_multimap_table(def)) missing += std::string(def.name) + " ";
  };
  table(t::kMeta), table(t::kGames), table(t::kGameTree), table(t::kHash), table(t::kPositions);
  multimap(t::kOcc), multimap(t::kFeaturesSeg), multimap(t::kMaterialSeg);
  table(t::kGameDate), table(t::kIdxPlayer), table(t::kIdxRating), table(t::kIdxEco), table(t::kPuzzles);
  multimap(t::kPuzzleHash), table(t::kPuzzleByRating), multimap(t::kPuzzleByTheme);
  table(t::kPuzzleThemeCounts), table(t::kSacrifices), table(t::kSacTags), table(t::kSacVerdict);
  table(t::kOpeningClass);
  return missing;
}

std::vector<std::pair<std::string, uint64_t>> meta_rows(zelk::Database& db) {
  std::vector<std::pair<std::string, uint64_t>> rows;
  auto txn = db.begin_read().value();
  auto meta = txn.open_table(tables::kMeta).value();
  auto range = meta.iter().value();
  while (auto item = range.next().value()) rows.emplace_back(std::string(item->first.value().value()), item->second.value().value());
  return rows;
}

TEST(OpenDatabase, FreshFileGetsEveryTableAndOnlyTheFilterFlag) {
  TempDir dir;
  auto db = testing::open_db(dir.file("fresh.zelk"));
  ASSERT_TRUE(db);
  EXPECT_EQ(missing_tables(store::DbInternals::store(*db)), "");
  EXPECT_EQ(meta_rows(store::DbInternals::store(*db)), (std::vector<std::pair<std::string, uint64_t>>{{"puzzle_filters_built", 1}}));
  EXPECT_EQ(db->stats().value(), DbStats{});
  EXPECT_TRUE(testing::consistent(*db));
}

TEST(OpenDatabase, SecondOpenOfAnOpenFileFailsAndTheFirstStaysUsable) {
  TempDir dir;
  auto first = testing::open_db(dir.file("a.zelk"));
  ASSERT_TRUE(first);
  auto second = Db::open(dir.file("a.zelk"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  EXPECT_EQ(second.error().kind(), Error::Kind::Db);
  testing::import_text(*first, testing::random_games(3, 1));
  EXPECT_EQ(first->stats()->games, 3u);
}

// Opening an existing database never creates one: a missing path fails with
// the system's "no such file" error and stays missing, and an existing file
// that is not a store (an empty one included) is refused by both opens.
TEST(OpenDatabase, OpenExistingCreatesNothing) {
  TempDir dir;
  const std::string missing = dir.file("typo.zelk");
  auto none = Db::open_existing(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().missing_file()) << none.error().debug_string();
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string empty = dir.file("empty.zelk");
  std::ofstream(empty).close();
  for (auto open : {&Db::open, &Db::open_existing}) {
    auto db = open(empty);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().to_string(), "I/O error: not a store file");
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  }

  {
    auto created = testing::open_db(missing);
    testing::import_text(*created, testing::random_games(2, 3));
  }
  auto db = Db::open_existing(missing);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->stats()->games, 2u);
}

TEST(OpenDatabase, ReopenKeepsDataAndTables) {
  TempDir dir;
  {
    auto db = testing::open_db(dir.file("a.zelk"));
    testing::import_text(*db, testing::random_games(10, 2));
  }
  auto db = testing::open_db(dir.file("a.zelk"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->stats()->games, 10u);
  EXPECT_EQ(missing_tables(store::DbInternals::store(*db)), "");
  EXPECT_EQ(meta_rows(store::DbInternals::store(*db)).size(), 4u);  // the flag and the three counters
}

// A file made by an older version: meta and the game tables only, the
// filter flag unset.
TEST(OpenDatabase, OlderFileIsUpgraded) {
  TempDir dir;
  const std::string path = dir.file("old.zelk");
  {
    auto store = zelk::Database::builder().create(path).value();
    auto txn = store->begin_write().value();
    {
      auto meta = txn.open_table(tables::kMeta).value();
      meta.insert("next_game_id", 0).value();
    }
    { auto x = txn.open_table(tables::kGames).value(); }
    { auto x = txn.open_table(tables::kHash).value(); }
    txn.commit().value();
  }
  auto db = testing::open_db(path);
  ASSERT_TRUE(db);
  auto rows = meta_rows(store::DbInternals::store(*db));
  EXPECT_NE(std::find(rows.begin(), rows.end(), std::pair<std::string, uint64_t>{"puzzle_filters_built", 1}), rows.end());
  auto txn = store::DbInternals::store(*db).begin_read().value();
  EXPECT_TRUE(txn.open_table(tables::kPuzzles).has_value());
  EXPECT_TRUE(txn.open_table(tables::kOpeningClass).has_value());
  for (auto def : {tables::kSacTags, tables::kSacVerdict, tables::kSacrifices})
    EXPECT_TRUE(txn.open_table(def).has_value()) << def.name;
  EXPECT_TRUE(txn.open_multimap_table(tables::kPuzzleHash).has_value());
  EXPECT_TRUE(txn.open_table(tables::kPuzzleByRating).has_value());
  EXPECT_TRUE(txn.open_multimap_table(tables::kPuzzleByTheme).has_value());
  EXPECT_TRUE(txn.open_table(tables::kPuzzleThemeCounts).has_value());
}

// A file of an older version, with games but without the tables added
// since, read by a read-only open: every reading operation answers, the
// tables it lacks reading as empty, a change is refused, and not one byte
// of the file changes (the tables are not added, the file not upgraded).
TEST(OpenDatabase, ReadOnlyOpenReadsAnOlderFileAsItIs) {
  TempDir dir;
  const std::string path = dir.file("old.zelk");
  { testing::import_text(*testing::open_db(path), testing::random_games(10, 4)); }
  {
    auto store = zelk::Database::builder().open(path).value();
    auto txn = store->begin_write().value();
    auto drop = [&](auto def) { EXPECT_TRUE(txn.delete_table(def).value()) << def.name; };
    drop(tables::kOpeningClass), drop(tables::kSacTags), drop(tables::kSacVerdict), drop(tables::kSacrifices);
    drop(tables::kPuzzles);
    txn.commit().value();
  }
  const std::string before = test_support::read_file(path);

  auto db = Db::open_read_only(path);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ((*db)->stats().value().games, 10u);
  EXPECT_EQ(list_games(**db, GamesQuery{GamesQuery::Recent{}}, 0, 50).value().size(), 10u);
  EXPECT_TRUE(list_games(**db, GamesQuery{GamesQuery::Opening{"Siciliaans"}}, 0, 50).has_value());
  EXPECT_GT(explore(**db, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1").value().size(), 0u);
  auto report = check_database(**db);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->clean());
  EXPECT_FALSE((*db)->update_meta(0, core::GameMeta{}).has_value()) << "a change through a read-only open";
  db->reset();
  EXPECT_TRUE(test_support::read_file(path) == before) << "the file changed";
}

core::PuzzleMeta puzzle(uint16_t rating, std::vector<std::string> themes) {
  core::PuzzleMeta p;
  p.source_id = "x";
  p.fen = "8/8/8/8/8/8/8/K6k w - - 0 1";
  p.moves = {"a1a2"};
  p.rating = rating;
  p.themes = std::move(themes);
  return p;
}

// The filter tables are rebuilt from `puzzles` whenever the flag is not 1.
TEST(OpenDatabase, PuzzleFiltersRebuiltUnlessTheFlagIsOne) {
  for (uint64_t flag : {0, 2, 1}) {
    TempDir dir;
    const std::string path = dir.file("p.zelk");
    { testing::open_db(path); }
    {
      auto store = zelk::Database::builder().create(path).value();
      auto txn = store->begin_write().value();
      {
        auto puzzles = txn.open_table(tables::kPuzzles).value();
        puzzles.insert(0, core::encode_puzzle_meta(puzzle(1500, {"fork", "short", "fork"}))).value();
        puzzles.insert(1, core::encode_puzzle_meta(puzzle(900, {"mate"}))).value();
        auto by_rating = txn.open_table(tables::kPuzzleByRating).value();
        by_rating.insert(rating_key(1200, 7), 7).value();  // a puzzle that does not exist
        auto meta = txn.open_table(tables::kMeta).value();
        meta.insert("puzzle_filters_built", flag).value();
        meta.insert("next_puzzle_id", 2).value();
      }
      txn.commit().value();
    }
    auto db = testing::open_db(path);
    ASSERT_TRUE(db);
    auto txn = store::DbInternals::store(*db).begin_read().value();
    auto by_rating = txn.open_table(tables::kPuzzleByRating).value();
    auto counts = txn.open_table(tables::kPuzzleThemeCounts).value();
    auto by_theme = txn.open_multimap_table(tables::kPuzzleByTheme).value();
    auto meta = txn.open_table(tables::kMeta).value();
    EXPECT_EQ(meta.get("puzzle_filters_built").value()->value().value(), 1u);
    EXPECT_EQ(meta.get("next_puzzle_id").value()->value().value(), 2u);
    if (flag == 1) {
      // Trusted as it stands: the stale row stays.
      EXPECT_EQ(by_rating.len(), 1u) << flag;
      EXPECT_EQ(counts.len(), 0u);
      continue;
    }
    std::vector<std::string> keys;
    auto range = by_rating.iter().value();
    while (auto item = range.next().value()) keys.emplace_back(item->first.value().value());
    EXPECT_EQ(keys, (std::vector<std::string>{rating_key(900, 1), rating_key(1500, 0)})) << flag;
    EXPECT_EQ(counts.get("fork").value()->value().value(), 2u);
    EXPECT_EQ(counts.get("short").value()->value().value(), 1u);
    EXPECT_EQ(counts.get("mate").value()->value().value(), 1u);
    EXPECT_EQ(by_theme.len(), 3u);  // (fork,0), (short,0), (mate,1)
  }
}

}  // namespace
}  // namespace store

namespace store {
namespace {

// The game database's own open writes nothing to an up-to-date file: its
// upgrade steps only read. What an open and close still write is the store
// engine's own: the header's "open" mark at the open, and at the close one
// commit that saves the allocator state, then the mark cleared.
TEST(OpenDatabase, UpToDateFileIsOpenedWithoutAWriteOfItsOwn) {
  using zelk::testing::MemoryDisk;
  auto disk = std::make_shared<MemoryDisk>();
  auto open_store = [&] {
    auto store = zelk::Database::builder().create_with_backend(std::make_unique<zelk::testing::CrashBackend>(disk));
    EXPECT_TRUE(store.has_value());
    return std::move(store).value();
  };
  {
    auto db = store::DbInternals::from_store(open_store()).value();
    testing::import_text(*db, testing::random_games(10, 3));
  }
  for (int round = 0; round < 2; ++round) {
    auto store = open_store();
    const uint64_t committed = store->mem()->get_last_committed_transaction_id().value();
    const size_t writes = disk->count(MemoryDisk::Op::Write);
    const size_t syncs = disk->count(MemoryDisk::Op::Sync);
    auto db = store::DbInternals::from_store(std::move(store)).value();
    EXPECT_EQ(store::DbInternals::store(*db).mem()->get_last_committed_transaction_id().value(), committed);
    EXPECT_EQ(disk->count(MemoryDisk::Op::Write), writes);
    EXPECT_EQ(disk->count(MemoryDisk::Op::Sync), syncs);
    EXPECT_EQ(db->stats().value().games, 10u);
  }
}

}  // namespace
}  // namespace store
