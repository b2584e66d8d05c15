// The forward cursor over stored games against point lookups, for id
// sequences that make it step, jump and run off the end.
#include <random>

#include <gtest/gtest.h>

#include "store/game_cursor.h"
#include "zelk/read_transaction.h"
#include "query_fixture.h"

namespace store {
namespace {

TEST(GameCursor, FindsWhatPointLookupsFind) {
  std::vector<testing::GameSpec> specs(300);
  // Names W0 to W299 differ from game to game, so that comparing bytes can tell a neighbour's
  // record from the right one.
  for (size_t i = 0; i < specs.size(); ++i) specs[i].white = "W" + std::to_string(i);
  testing::QueryDb db(specs);
  // Holes: single ids, and a run longer than the cursor steps over.
  for (uint32_t id : {0u, 5u, 6u, 150u}) db.drop_record(id);
  // Drops 60 records in a row; 199 and 260 stay on either side, and one sequence below goes
  // straight from the one to the other.
  for (uint32_t id = 200; id < 260; ++id) db.drop_record(id);

  std::mt19937_64 rng(3);
  std::vector<std::pair<std::string, std::vector<uint32_t>>> sequences = {
      {"every id and beyond", {}},
      {"repeats", {1, 1, 1, 2, 2, 7, 7, 299, 299}},
      {"jumps over the hole", {199, 260, 261}},
      {"only past the end", {300, 301, 5000}},
      {"one far id after the end was met", {299, 300, 299 + 1000000}},
      {"largest id", {4, 0xFFFFFFFFu}},
  };
  // Fills the sequence left empty above, going 20 ids past the last game, 299.
  for (uint32_t id = 0; id < 320; ++id) sequences[0].second.push_back(id);
  for (int r = 0; r < 20; ++r) {
    std::vector<uint32_t> ids;
    // The first ten rounds advance by 1 to 4 ids, the other ten by 1 to 40, mixing near neighbours
    // with longer jumps.
    for (uint32_t id = rng() % 3; id < 320; id += 1 + rng() % (r < 10 ? 4 : 40)) ids.push_back(id);
    sequences.push_back({"random gaps " + std::to_string(r), ids});
  }

  auto txn = db.store().begin_read().value();
  auto games = txn.open_table(tables::kGames).value();
  for (const auto& [name, ids] : sequences) {
    // The cursor is given the table and no starting id, and each ascending sequence gets its own.
    GameCursor cursor(games);
    for (uint32_t id : ids) {
      auto found = cursor.find(id);
      ASSERT_TRUE(found) << name;
      auto expected = games.get(id).value();
      // `found` holds a result around an optional: the outer one tells whether the read worked,
      // the inner one whether the id has a record.
      ASSERT_EQ(found->has_value(), expected.has_value()) << name << " id " << id;
      if (expected) {
        auto want = expected->value().value();
        EXPECT_TRUE(std::equal((*found)->begin(), (*found)->end(), want.begin(), want.end())) << name << " id " << id;
      }
    }
  }
}

TEST(GameCursor, EmptyTableHasNothing) {
  testing::QueryDb db;
  auto txn = db.store().begin_read().value();
  auto games = txn.open_table(tables::kGames).value();
  GameCursor cursor(games);
  EXPECT_FALSE(cursor.find(0).value().has_value());
  // Asked again after a miss, the same cursor must still report no record, not an error.
  EXPECT_FALSE(cursor.find(10).value().has_value());
}

}  // namespace
}  // namespace store
