/*
 * Checks what a reclassification pass leaves behind: a kOpeningClass row for each game the
 * catalogue can name, an ECO index rebuilt from those results, and a meta value saying whether the
 * pass ran to its end. Each test fills a QueryDb from game specs, runs reclassify_openings with a
 * callback that can stop it, then reads the tables directly or through list_games. Class rows are
 * written in flushes along the way, while the index and the meta value change only when the pass
 * completes, so a cancelled run is visible as new rows beside an old index.
 */
#include <gtest/gtest.h>

#include "openings/catalog.h"
#include "query_fixture.h"
#include "store/internal/game_list.h"
#include "store/internal/reclassify.h"
#include "store/internal/table_io.h"
#include "support/db_internals.h"

namespace store {
namespace {

using testing::GameSpec;

uint64_t rows_of(const zelk::Database& store, const zelk::TableDefinition<uint32_t, zelk::Bytes>& def) {
  auto txn = store.begin_read().value();
  return txn.open_table(def).value().len();
}
// In these tests it reads 1 after a completed pass and 0 after a cancelled one.
uint64_t flag(const zelk::Database& store) {
  auto txn = store.begin_read().value();
  auto meta = txn.open_table(tables::kMeta).value();
  return read_meta(meta, meta_keys::kOpeningsClassified).value();
}
// The page is capped at 5000 ids, so the size of the result is a true count only for smaller
// fixtures. Listing also skips index rows whose game is gone; use game_ids_for_filter to see
// those.
std::vector<uint32_t> eco_ids(const Db& db, const std::string& prefix) {
  std::vector<uint32_t> ids;
  auto page = list_games(db, {GamesQuery::Eco{prefix}}, 0, 5000).value();
  for (const auto& item : page) ids.push_back(item.id);
  return ids;
}

TEST(Reclassify, EmptyDatabaseCompletesWithoutProgress) {
  testing::QueryDb db;
  int calls = 0;
  auto r = reclassify_openings(*db.db, [&](uint64_t, uint64_t) { return ++calls, true; });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (ReclassifyResult{0, 0, false}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(flag(db.store()), 1u);
}

// Every 256 games a progress call; 512 rows per flush, the flush coming
// before the progress call of the same game.
TEST(Reclassify, ProgressCadenceAndFlushes) {
  testing::QueryDb db(std::vector<GameSpec>(1000, GameSpec{.moves = "1. e4 e5 2. Nf3 Nc6 3. Bb5"}));
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> calls;
  auto r = reclassify_openings(*db.db, [&](uint64_t done, uint64_t total) {
    // Counting rows inside the callback shows what is already readable while the pass is still
    // running.
    calls.emplace_back(done, total, rows_of(db.store(), tables::kOpeningClass));
    return true;
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (ReclassifyResult{1000, 1000, false}));
  // At 256 nothing is flushed yet; at 512 the flush has just happened; at 768 the 256 newer rows
  // are still held back. 1000 is no multiple of 256, so the last 488 rows arrive without a further
  // call.
  EXPECT_EQ(calls, (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{
                       {256, 1000, 0}, {512, 1000, 512}, {768, 1000, 512}}));
  EXPECT_EQ(rows_of(db.store(), tables::kOpeningClass), 1000u);
  EXPECT_EQ(flag(db.store()), 1u);
}

TEST(Reclassify, CancelKeepsWhatWasClassifiedAndLeavesTheIndex) {
  std::vector<GameSpec> games(600, GameSpec{.eco = "A00", .moves = "1. e4 e5 2. Nf3 Nc6 3. Bb5"});
  testing::QueryDb db(games);
  // True for 256, false for 512, and the flush at 512 precedes that call, so exactly 512 rows
  // survive.
  auto r = reclassify_openings(*db.db, [&](uint64_t done, uint64_t) { return done < 512; });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (ReclassifyResult{512, 600, true}));
  EXPECT_EQ(rows_of(db.store(), tables::kOpeningClass), 512u);
  EXPECT_EQ(flag(db.store()), 0u);
  // The moves are not an A00 opening, yet all 600 games still list under their header code.
  EXPECT_EQ(eco_ids(*db.db, "A00").size(), 600u);
}

TEST(Reclassify, TheIndexFollowsTheMovesNotTheHeader) {
  const std::string ruy = "1. e4 e5 2. Nf3 Nc6 3. Bb5";
  testing::QueryDb db({
      {.eco = "E98", .moves = ruy},         // header disagrees with the moves
      {.eco = "", .moves = ""},             // no moves, no header code: no row
      {.eco = "E99", .moves = ""},          // no moves: keeps its header code
      {.eco = "", .moves = "1. h4 a5 2. h5"},
  });
  auto ruy_opening = openings::classify(db.db->game(0).value()->second);
  ASSERT_TRUE(ruy_opening);
  auto r = reclassify_openings(*db.db, [](uint64_t, uint64_t) { return true; });
  ASSERT_TRUE(r) << r.error().to_string();
  // Game 0 counts for certain; game 3 counts only if the catalogue names its moves, so the test
  // asks the classifier instead of fixing a number.
  uint64_t expected_classified = 1 + (openings::classify(db.db->game(3).value()->second) ? 1 : 0);
  EXPECT_EQ(*r, (ReclassifyResult{expected_classified, 4, false}));
  EXPECT_EQ(eco_ids(*db.db, "E98"), std::vector<uint32_t>{});
  EXPECT_EQ(eco_ids(*db.db, ruy_opening->eco), std::vector<uint32_t>{0});
  EXPECT_EQ(eco_ids(*db.db, "E99"), std::vector<uint32_t>{2});
  EXPECT_EQ(db.db->classified_opening(0).value(), (OpeningClass{ruy_opening->eco, ruy_opening->name}));
  EXPECT_EQ(db.db->classified_opening(1).value(), std::nullopt);
  // Every game has at most one row: all rows together are the games with a code.
  EXPECT_EQ(list_games(*db.db, {GamesQuery::Eco{""}}, 0, 50).value().size(), 2u + (expected_classified - 1));
  // A second pass over the same games gives the same answer.
  EXPECT_EQ(reclassify_openings(*db.db, [](uint64_t, uint64_t) { return true; }).value(), *r);
}

TEST(Reclassify, RebuildDropsRowsOfDeletedGames) {
  testing::QueryDb db({{.eco = "B00", .moves = "1. e4"}, {.eco = "B00", .moves = "1. e4"}});
  db.drop_record(1);  // its idx_eco row stays behind
  EXPECT_EQ(eco_ids(*db.db, "B00"), std::vector<uint32_t>{0});  // listing skips it
  // Unlike the listing, this returns ids straight from the index, including the one whose record
  // was dropped.
  auto before = game_ids_for_filter(*db.db, {GamesQuery::Eco{"B00"}}).value();
  EXPECT_EQ(before.size(), 2u);
  ASSERT_TRUE(rebuild_eco_index(*db.db));
  EXPECT_EQ(game_ids_for_filter(*db.db, {GamesQuery::Eco{"B00"}}).value().size(), 1u);
}

}  // namespace
}  // namespace store
