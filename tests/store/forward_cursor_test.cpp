// The forward cursor against point lookups, over `games` and over `occ`,
// for id sequences that make it step, seek inside a leaf, descend and run
// off the end.
#include <random>

#include <gtest/gtest.h>

#include "query_fixture.h"
#include "store/internal/forward_cursor.h"
#include "support/db_internals.h"
#include "zelk/read_transaction.h"

namespace store {
namespace {

// The range starts at the encoded bytes of `id` and has no upper bound.
zelk::RangeBounds from(uint32_t id) { return zelk::RangeBounds::from(zelk::Value<uint32_t>::as_bytes(id)); }

// Ascending id sequences over ids below `end` (and past it).
std::vector<std::pair<std::string, std::vector<uint32_t>>> sequences(uint32_t end) {
  // The first list stays empty here because its ids depend on `end`; the loop below fills it
  // through `out[0]`, so it must remain the first entry. No sequence may be returned empty, since
  // the tests open their range at `ids.front()`.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> out = {
      {"every id and beyond", {}},
      {"repeats", {1, 1, 1, 2, 2, 7, 7, end - 1, end - 1}},
      {"only past the end", {end, end + 1, end + 5000}},
      {"one far id after the end was met", {end - 1, end, end + 1000000}},
      {"largest id", {4, 0xFFFFFFFFu}},
  };
  for (uint32_t id = 0; id < end + 20; ++id) out[0].second.push_back(id);
  // The fixed seed gives the same sequences on every run, so a failure can be repeated.
  std::mt19937_64 rng(3);
  for (int r = 0; r < 30; ++r) {
    std::vector<uint32_t> ids;
    // Ten rounds for each gap. With gap 4 the id grows by 1 to 4 each time, with 400 by 1 to 400.
    // The start, 0 to 2, is below `end + 20`, so at least one id is pushed.
    uint32_t gap = r < 10 ? 4 : r < 20 ? 40 : 400;
    for (uint32_t id = rng() % 3; id < end + 20; id += 1 + rng() % gap) ids.push_back(id);
    out.push_back({"random gaps up to " + std::to_string(gap), ids});
  }
  return out;
}

// Games 0 to 399 less the 104 deleted ones, so that both tests meet ids with an entry, ids without
// one and ids past the end.
class ForwardCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.db);
    ASSERT_EQ(testing::import_text(*db.db, testing::random_games(400, 9, 40)).games, 400u);
    // Holes: single ids, and runs longer than a leaf.
    for (uint32_t id : {0u, 5u, 6u, 150u}) ASSERT_TRUE(db.db->delete_game(id).value());
    for (uint32_t id = 200; id < 300; ++id) ASSERT_TRUE(db.db->delete_game(id).value());
  }
  testing::QueryDb db;
};

TEST_F(ForwardCursorTest, GamesFoundAsByLookup) {
  auto txn = db.store().begin_read().value();
  auto games = txn.open_table(tables::kGames).value();
  for (const auto& [name, ids] : sequences(400)) {
    // A new cursor for each sequence, as ids ascend only within one; its range begins at the first
    // id looked up.
    ForwardCursor cursor(games.range(from(ids.front())).value());
    for (uint32_t id : ids) {
      auto found = cursor.find(id);
      ASSERT_TRUE(found) << name;
      auto expected = games.get(id).value();
      // Two layers: a failed read was caught above, and a null pointer inside a good result means
      // that the id has no record.
      ASSERT_EQ(*found != nullptr, expected.has_value()) << name << " id " << id;
      if (expected) {
        auto want = expected->value().value();
        auto got = (*found)->second.value().value();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << name << " id " << id;
      }
    }
  }
}

TEST_F(ForwardCursorTest, OccurrencesFoundAsByLookup) {
  auto txn = db.store().begin_read().value();
  auto occ = txn.open_multimap_table(tables::kOcc).value();
  // Reads the iterator to its end, so it can be used only once; the lookups fetch a new one for
  // every id.
  auto values_of = [](zelk::MultimapValue<uint64_t>& values) {
    std::vector<uint64_t> out;
    for (;;) {
      auto v = values.next().value();
      if (!v) return out;
      out.push_back(v->value().value());
    }
  };
  auto stats = db.db->stats().value();
  ASSERT_GT(stats.unique_positions, 5000u);
  const auto positions = static_cast<uint32_t>(stats.unique_positions);
  size_t holes = 0;
  for (const auto& [name, ids] : sequences(positions)) {
    ForwardCursor cursor(occ.range(from(ids.front())).value());
    for (uint32_t id : ids) {
      auto found = cursor.find(id);
      ASSERT_TRUE(found) << name;
      auto expected = occ.get(id).value();
      auto want = values_of(expected);
      // For an id without values the point lookup yields an empty iterator, while the cursor must
      // yield null.
      if (want.empty()) {
        ++holes;
        EXPECT_EQ(*found, nullptr) << name << " id " << id;
      } else {
        ASSERT_NE(*found, nullptr) << name << " id " << id;
        auto values = (*found)->second.values().value();
        EXPECT_EQ(values_of(values), want) << name << " id " << id;
      }
    }
  }
  // Ids from `positions` up add at most 626 holes: 26 in the fixed sequences and 20 in each of the
  // 30 random ones. Passing 1000 therefore takes gaps inside the table too.
  EXPECT_GT(holes, 1000u);  // the deleted games' own positions
}

TEST(ForwardCursor, EmptyTableHasNothing) {
  testing::QueryDb db;
  auto txn = db.store().begin_read().value();
  auto games = txn.open_table(tables::kGames).value();
  ForwardCursor cursor(games.range(from(0)).value());
  // The second lookup asks a cursor that has already found nothing, which must go on answering
  // null without an error.
  EXPECT_EQ(cursor.find(0).value(), nullptr);
  EXPECT_EQ(cursor.find(10).value(), nullptr);
}

}  // namespace
}  // namespace store
