// The puzzle answers as the page receives them: the puzzle and hit JSON,
// the query values read into a filter, and the three answers with their
// failure texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/puzzle_json.h"
#include "store/puzzle_support.h"

namespace server {
namespace {

using store::PuzzleFilter;
using store::PuzzleHit;
using store::ThemeFacet;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// Leaves opening_tags unset so the answer must show it as an empty array, and sets source_id so
// that its absence from the JSON means something.
core::PuzzleMeta sample() {
  core::PuzzleMeta p;
  p.source_id = "00sJ9";
  p.fen = kStart;
  p.moves = {"e2e4", "e7e5"};
  p.rating = 1340;
  p.rating_deviation = 80;
  p.popularity = -3;
  p.nb_plays = 812;
  p.themes = {"opening", "short"};
  p.game_url = "https://lichess.org/kVYb3Hxt#3";
  return p;
}

// Compares the dumped text rather than parsed values, so key order, number form and an unexpected
// extra key all count.
TEST(PuzzleJson, KeysInAscendingOrderWithoutSourceId) {
  EXPECT_EQ(puzzle_json(26, sample()).dump(),
            "{\"fen\":\"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1\","
            "\"game_url\":\"https://lichess.org/kVYb3Hxt#3\",\"id\":26,\"moves\":[\"e2e4\",\"e7e5\"],"
            "\"nb_plays\":812,\"opening_tags\":[],\"popularity\":-3,\"rating\":1340,\"rating_deviation\":80,"
            "\"themes\":[\"opening\",\"short\"]}");
  // A hit is the puzzle's object plus "ply", which sorts between "opening_tags" and "popularity";
  // the search text spans all three to pin that place.
  const std::string hit = puzzle_hit_json(PuzzleHit{26, 4, sample()}).dump();
  EXPECT_NE(hit.find("\"opening_tags\":[],\"ply\":4,\"popularity\":-3"), std::string::npos) << hit;
  EXPECT_EQ(facet_json(ThemeFacet{"fork", 12}).dump(), R"({"count":12,"name":"fork"})");
}

TEST(PuzzleQuery, ValuesReadIntoAFilter) {
  using Opt = std::optional<std::string_view>;
  struct Case {
    Opt themes, min, max;
    PuzzleFilter filter;
  };
  // Themes split at commas, lose the blanks around them and drop out when empty, but keep inner
  // spaces and case. A bound that does not read as a whole number counts as absent: "-5" is
  // ignored, not raised to 0, while "70000" is lowered to 65535. The full range 0 to 65535 equals
  // the default filter.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {}},
      {"fork, pin,,", std::nullopt, std::nullopt, {{"fork", "pin"}}},
      {"  fork  ,\tmate In 1 ,", std::nullopt, std::nullopt, {{"fork", "mate In 1"}}},
      {"", "", "", {}},
      {std::nullopt, "abc", "-5", {}},
      {std::nullopt, "+1500", "70000", {{}, 1500, 65535}},
      {std::nullopt, "1500", "1600", {{}, 1500, 1600}},
      {std::nullopt, " 1500", "1600.0", {}},
      {std::nullopt, "0", "65535", {}},
  };
  for (const Case& c : cases) {
    // An absent value prints as "-", which tells it apart from an empty one when a case fails.
    EXPECT_EQ(puzzle_filter_from_query(c.themes, c.min, c.max), c.filter)
        << c.themes.value_or("-") << " " << c.min.value_or("-") << " " << c.max.value_or("-");
  }
  // Missing, unreadable and negative limits fall back to 20, but "0" is a real limit and is kept.
  EXPECT_EQ(puzzle_limit_from_query(std::nullopt), 20u);
  EXPECT_EQ(puzzle_limit_from_query("abc"), 20u);
  EXPECT_EQ(puzzle_limit_from_query("-1"), 20u);
  EXPECT_EQ(puzzle_limit_from_query("0"), 0u);
  EXPECT_EQ(puzzle_limit_from_query("+500"), 500u);
}

TEST(PuzzleAnswers, EmptyDatabase) {
  store::testing::TempDir dir;
  auto db = store::testing::open_db(dir.file("p.zelk"));
  // Both bounds are unreadable, so this equals the default filter and gets the "nothing imported"
  // text; a theme or a single bound gets the "nothing found for this filter" text instead.
  auto unfiltered = puzzle_filter_from_query(std::nullopt, "abc", "-5");
  EXPECT_EQ(random_puzzle_answer(*db, unfiltered).error(), "nog geen puzzels geïmporteerd");
  EXPECT_EQ(random_puzzle_answer(*db, puzzle_filter_from_query("fork", std::nullopt, std::nullopt)).error(),
            "geen puzzels gevonden voor dit filter");
  EXPECT_EQ(random_puzzle_answer(*db, puzzle_filter_from_query(std::nullopt, "1500", std::nullopt)).error(),
            "geen puzzels gevonden voor dit filter");
  EXPECT_EQ(puzzle_facets_answer(*db, unfiltered).value().dump(), R"({"themes":[],"total":0})");
  EXPECT_EQ(find_puzzles_answer(*db, kStart, 20).value().dump(), R"({"hits":[],"total":0})");
  // A missing `fen` is the empty text.
  auto missing = find_puzzles_answer(*db, "", 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("query error: invalid FEN/EPD: ")) << missing.error();
}

TEST(PuzzleAnswers, FilledDatabase) {
  store::testing::TempDir dir;
  auto db = store::testing::open_db(dir.file("p.zelk"));
  std::vector<std::string> rows;
  for (int i = 0; i < 25; ++i) {
    // Rows differ only in source id, rating and game link: row i is rated 1500 + i.
    rows.push_back(fmt::format("s{},{},e2e4 e7e5,{},80,-3,5,fork short,https://lichess.org/s{},Kings_Pawn_Game", i,
                               kStart, 1500 + i, i));
  }
  store::testing::import_puzzle_text(*db, store::testing::puzzle_csv(rows));

  // The range admits one rating, so the random draw has a single candidate: 1510 is row 10, stored
  // under id 10.
  auto drawn = random_puzzle_answer(*db, PuzzleFilter{{"fork"}, 1510, 1510}).value();
  EXPECT_EQ(drawn["id"], 10);
  EXPECT_EQ(drawn["popularity"], -3);
  EXPECT_EQ(drawn["opening_tags"], nlohmann::json::array({"Kings_Pawn_Game"}));
  EXPECT_FALSE(drawn.contains("source_id"));
  EXPECT_FALSE(drawn.contains("ply"));

  // The theme already filtered on is left out of the facets, while the total still counts all 25
  // matching puzzles.
  EXPECT_EQ(puzzle_facets_answer(*db, PuzzleFilter{{"fork"}}).value().dump(),
            R"({"themes":[{"count":25,"name":"short"}],"total":25})");

  auto found = find_puzzles_answer(*db, kStart, puzzle_limit_from_query(std::nullopt)).value();
  EXPECT_EQ(found["total"], 25);
  // The limit caps the hits only; the total stays 25, even with a limit of 0 below.
  ASSERT_EQ(found["hits"].size(), 20u);
  // The position searched for is each row's own FEN, before any move, hence ply 0.
  EXPECT_EQ(found["hits"][0]["ply"], 0);
  EXPECT_EQ(found["hits"][0]["id"], 0);
  EXPECT_EQ(find_puzzles_answer(*db, kStart, 0).value().dump(), R"({"hits":[],"total":25})");
  EXPECT_TRUE(store::testing::puzzles_consistent(*db));
}

}  // namespace
}  // namespace server
