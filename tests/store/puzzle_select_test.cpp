// Reading puzzles back: a filter's candidates, random draws, theme facets
// and the puzzles through a position.
#include <set>

#include <gtest/gtest.h>

#include "core/position_info.h"
#include "puzzle_support.h"
#include "store/internal/tables.h"
#include "support/db_internals.h"

namespace store {
namespace {

// These tests import small hand-made collections and read them back through the candidate, draw,
// facet and position queries. Puzzles get their ids in row order from 0, and the expected results
// rest on that, so adding or moving a row in a fixture changes the numbers throughout. The filter
// queries share one fixture and the position queries another. Most expectations can be worked out
// from the fixture rows, while the sampling test needs a collection larger than the facet sample.
constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// Builds one line in the column order of the puzzle header, with an empty last field for the
// opening tags. The default move fits only the default position, so a caller that passes another
// FEN must pass moves that are legal there.
std::string row(const std::string& id, uint16_t rating, const std::string& themes, const std::string& fen = kStart,
                const std::string& moves = "e2e4") {
  return fmt::format("{},{},{},{},80,10,20,{},https://lichess.org/{},", id, fen, moves, rating, themes, id);
}

// Seven puzzles, ids 0 to 6, with ratings at the edges of the range and a
// theme in two letter cases.
class PuzzleSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_db(dir_.file("p.zelk"));
    // Row p3 holds the highest rating 16 bits can carry and p4 the lowest. Row p6 names its theme
    // twice, which must not make it two candidates.
    const std::vector<std::string> rows = {
        row("p0", 1500, "fork endgame"), row("p1", 1500, "fork"), row("p2", 1501, "pin"),
        row("p3", 65535, "fork pin"),    row("p4", 0, "endgame"), row("p5", 2000, "Fork"),
        row("p6", 1499, "fork fork"),
    };
    // All seven must be stored: a skipped row would shift the ids after it, and p5 would no longer
    // be puzzle 5.
    ASSERT_EQ(testing::import_puzzle_text(*db_, testing::puzzle_csv(rows)).puzzles, 7u);
    ASSERT_TRUE(testing::puzzles_consistent(*db_));
  }

  testing::TempDir dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(PuzzleSelect, Candidates) {
  using Ids = std::vector<uint32_t>;
  struct Case {
    std::string name;
    PuzzleFilter filter;
    // No value means that the filter restricts nothing, so no list is made; an empty list means
    // that nothing matches.
    std::optional<Ids> ids;
  };
  // A filter is themes, minimum rating, maximum rating. All its themes must be present: pin is on
  // 2 and 3 and fork on 0, 1, 3 and 6, which leaves 3. With fork and 1499 to 1500, puzzle 3 drops
  // out for its rating of 65535. A minimum of 1 leaves out only puzzle 4, rated 0.
  const Case cases[] = {
      {"unfiltered", {}, std::nullopt},
      {"one theme", {{"fork"}}, Ids{0, 1, 3, 6}},
      {"one rating", {{}, 1500, 1500}, Ids{0, 1}},
      {"maximum 65534 leaves out 65535", {{}, 0, 65534}, Ids{0, 1, 2, 4, 5, 6}},
      {"maximum 65535 has no upper bound", {{}, 1, 65535}, Ids{0, 1, 2, 3, 5, 6}},
      {"minimum above maximum", {{}, 2000, 1000}, Ids{}},
      {"letter case matters", {{"Fork"}}, Ids{5}},
      {"no such letter case", {{"FORK"}}, Ids{}},
      {"one theme absent", {{"fork", "absent"}}, Ids{}},
      {"a repeated theme", {{"fork", "fork"}}, Ids{0, 1, 3, 6}},
      {"two themes", {{"pin", "fork"}}, Ids{3}},
      {"themes and ratings", {{"fork"}, 1499, 1500}, Ids{0, 1, 6}},
  };
  for (const Case& c : cases) {
    auto got = db_->puzzle_candidates(c.filter);
    ASSERT_TRUE(got) << c.name;
    // The comparison includes the order, so the ids must come back ascending.
    EXPECT_EQ(*got, c.ids) << c.name;
  }
}

TEST_F(PuzzleSelect, DrawsComeFromTheCandidates) {
  std::set<uint32_t> seen;
  // With even draws, the chance that 300 of them miss a given one of the four candidates is 0.75
  // to the power 300, about 1 in 10^37, so the test does not fail by bad luck.
  for (int i = 0; i < 300; ++i) {
    auto drawn = db_->random_puzzle_filtered(PuzzleFilter{{"fork"}}).value();
    ASSERT_TRUE(drawn);
    ASSERT_TRUE(std::set<uint32_t>({0, 1, 3, 6}).contains(drawn->first)) << drawn->first;
    // Ties the record to the id drawn: puzzle 3 must come back as p3.
    EXPECT_EQ(drawn->second.source_id, fmt::format("p{}", drawn->first));
    seen.insert(drawn->first);
  }
  EXPECT_EQ(seen.size(), 4u);
  seen.clear();
  for (int i = 0; i < 300; ++i) seen.insert(db_->random_puzzle().value()->first);
  EXPECT_EQ(seen, (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  // Nothing to draw is a successful result without a puzzle, not an error.
  EXPECT_EQ(db_->random_puzzle_filtered(PuzzleFilter{{}, 2000, 1000}).value(), std::nullopt);
  // Only puzzle 3 has this rating, so the draw has a single possible outcome, at the very top of
  // the range.
  EXPECT_EQ(db_->random_puzzle_filtered(PuzzleFilter{{}, 65535, 65535}).value()->first, 3u);
}

TEST_F(PuzzleSelect, Facets) {
  // The matches are 0, 1, 3 and 6; puzzle 0 adds endgame and puzzle 3 adds pin.
  auto [total, facets] = db_->puzzle_facets(PuzzleFilter{{"fork"}}).value();
  EXPECT_EQ(total, 4u);
  // The filter's own theme is never listed; equal counts go by name.
  EXPECT_EQ(facets, (std::vector<ThemeFacet>{{"endgame", 1}, {"pin", 1}}));

  auto [all, catalogue] = db_->puzzle_facets(PuzzleFilter{}).value();
  EXPECT_EQ(all, 7u);
  EXPECT_EQ(catalogue, db_->puzzle_theme_catalogue().value());
  // Larger counts come first, then names. The catalogue counts p6 twice for its repeated theme,
  // which gives fork 5 here against the 4 candidates found by filter.
  EXPECT_EQ(catalogue, (std::vector<ThemeFacet>{{"fork", 5}, {"endgame", 2}, {"pin", 2}, {"Fork", 1}}));

  auto [none, empty] = db_->puzzle_facets(PuzzleFilter{{"absent"}}).value();
  EXPECT_EQ(none, 0u);
  EXPECT_TRUE(empty.empty());
  auto [rated, rated_facets] = db_->puzzle_facets(PuzzleFilter{{}, 1500, 1501}).value();
  // Puzzles 0, 1 and 2 match. No theme was asked for, so fork is listed here.
  EXPECT_EQ(rated, 3u);
  EXPECT_EQ(rated_facets, (std::vector<ThemeFacet>{{"fork", 2}, {"endgame", 1}, {"pin", 1}}));
}

TEST(PuzzleSelectEmpty, NothingToDraw) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("p.zelk"));
  EXPECT_EQ(db->random_puzzle().value(), std::nullopt);
  EXPECT_EQ(db->random_puzzle_filtered(PuzzleFilter{}).value(), std::nullopt);
  EXPECT_EQ(db->random_puzzle_filtered(PuzzleFilter{{"fork"}}).value(), std::nullopt);
  // Even without puzzles an empty filter gives no list, while a rating range gives an empty one.
  EXPECT_EQ(db->puzzle_candidates(PuzzleFilter{}).value(), std::nullopt);
  EXPECT_EQ(db->puzzle_candidates(PuzzleFilter{{}, 1500, 1600}).value(), std::vector<uint32_t>{});
  auto [total, facets] = db->puzzle_facets(PuzzleFilter{}).value();
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(facets.empty());
}

// Facets count every match up to the sample size, and exactly the sample
// size beyond it, while the total stays exact.
TEST(PuzzleFacetsSample, CountsAtMostTheSample) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("p.zelk"));
  // Rows alternate between even and odd and all carry endgame, so a full sample splits into two
  // equal halves.
  testing::import_puzzle_text(*db, testing::puzzle_csv(testing::many_rows(kFacetSample)));
  const PuzzleFilter filter{{"endgame"}};
  {
    auto [total, facets] = db->puzzle_facets(filter).value();
    EXPECT_EQ(total, kFacetSample);
    EXPECT_EQ(facets, (std::vector<ThemeFacet>{{"even", 10000}, {"odd", 10000}}));
  }
  // One more row, numbered after the last so that its id is new, takes the matches just past the
  // sample.
  testing::import_puzzle_text(*db, testing::puzzle_csv(testing::many_rows(1, kFacetSample)));
  auto [total, facets] = db->puzzle_facets(filter).value();
  EXPECT_EQ(total, kFacetSample + 1);
  ASSERT_EQ(facets.size(), 2u);
  // Which row is left out is not fixed, so only the sum is tested: each row has exactly one of the
  // two themes, and the counts add up to the rows sampled.
  EXPECT_EQ(facets[0].count + facets[1].count, kFacetSample);
  EXPECT_TRUE(testing::puzzles_consistent(*db));
}

class PuzzleFind : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_db(dir_.file("p.zelk"));
    const std::vector<std::string> rows = {
        // Knights out and back: the start position again at ply 4.
        row("round", 1500, "t", kStart, "g1f3 g8f6 f3g1 f6g8"),
        row("e4", 1500, "t", kStart, "e2e4 e7e5"),
        row("other", 1500, "t", "8/8/8/4k3/8/8/4P3/4K3 w - - 0 1", "e1d2"),
    };
    ASSERT_EQ(testing::import_puzzle_text(*db_, testing::puzzle_csv(rows)).puzzles, 3u);
    ASSERT_TRUE(testing::puzzles_consistent(*db_));
  }

  // Reduces hits to pairs of puzzle id and ply. A failed query is recorded as a test failure and
  // gives an empty list, leaving the total as it was.
  std::vector<std::pair<uint32_t, uint16_t>> found(const std::string& fen, size_t limit = 20, size_t* total = nullptr) {
    auto result = db_->find_puzzles(fen, limit);
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) return {};
    if (total) *total = result->first;
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (const PuzzleHit& h : result->second) out.emplace_back(h.puzzle_id, h.ply);
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(PuzzleFind, HitsByIdAndPly) {
  using Hits = std::vector<std::pair<uint32_t, uint16_t>>;
  // Hits are ordered by puzzle, then ply, and a puzzle that reaches the position twice is listed
  // twice.
  EXPECT_EQ(found(kStart), (Hits{{0, 0}, {0, 4}, {1, 0}}));
  // Other move counters are the same position.
  EXPECT_EQ(found("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 7 30"), (Hits{{0, 0}, {0, 4}, {1, 0}}));
  EXPECT_EQ(found("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"), (Hits{{1, 1}}));
  EXPECT_EQ(found("8/8/8/4k3/8/8/3KP3/8 b - - 1 1"), (Hits{{2, 1}}));
  EXPECT_EQ(found("8/8/8/8/8/8/8/K6k w - - 0 1"), Hits{});
  size_t total = 0;
  // The limit cuts only the list; the total still counts all three hits, even at limit 0.
  EXPECT_EQ(found(kStart, 0, &total), Hits{});
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(found(kStart, 2, &total), (Hits{{0, 0}, {0, 4}}));
  EXPECT_EQ(total, 3u);
  auto hit = db_->find_puzzles(kStart, 1).value().second.at(0);
  EXPECT_EQ(hit.meta.source_id, "round");
}

TEST_F(PuzzleFind, UnreadableFenIsAQueryError) {
  // The last text has the shape of a FEN but a board without kings, so form alone is not enough.
  for (const char* fen : {"", "not a fen", "8/8/8/8/8/8/8/8 w - - 0 1"}) {
    auto result = db_->find_puzzles(fen, 20);
    ASSERT_FALSE(result) << fen;
    EXPECT_EQ(result.error().kind(), Error::Kind::Query);
    EXPECT_TRUE(result.error().to_string().starts_with("query error: invalid FEN/EPD: ")) << result.error().to_string();
  }
}

// Index values are only candidates: one whose puzzle does not reach the
// searched position at that ply (as a colliding key would give), or whose
// puzzle is not stored, is no hit.
TEST_F(PuzzleFind, IndexValuesAreConfirmedByReplay) {
  // No fixture puzzle reaches this position, so the values written below are all that the index
  // holds under its key.
  const uint64_t key = core::identity_from_fen("8/8/8/8/8/8/8/K6k w - - 0 1").value().first;
  {
    auto txn = store::DbInternals::store(*db_).begin_write().value();
    {
      // Each value is puzzle times 65536 plus ply, so 65545 stands for puzzle 1 at ply 9, beyond
      // its two moves.
      auto hash = txn.open_multimap_table(tables::kPuzzleHash).value();
      hash.insert(key, 2 * 65536 + 0).value();   // puzzle 2 starts elsewhere
      hash.insert(key, 1 * 65536 + 9).value();   // puzzle 1 has no ply 9
      hash.insert(key, 77 * 65536 + 0).value();  // no puzzle 77
    }
    txn.commit().value();
  }
  // Starts at a value that cannot be the answer, so the zero below must have come from the query.
  size_t total = 99;
  EXPECT_TRUE(found("8/8/8/8/8/8/8/K6k w - - 0 1", 20, &total).empty());
  EXPECT_EQ(total, 0u);
}

TEST(PuzzleFindEmpty, NoPuzzlesNoHits) {
  testing::TempDir dir;
  auto db = testing::open_db(dir.file("p.zelk"));
  auto result = db->find_puzzles(kStart, 20).value();
  EXPECT_EQ(result.first, 0u);
  EXPECT_TRUE(result.second.empty());
}

}  // namespace
}  // namespace store
