/*
 * Checks the JSON built for stored games and the explorer's move table, the query chosen from the
 * explorer's filter fields, and the test for the starting position. The fixture imports the same
 * PGN text into a new database for each test, so the ids and counts asserted below do not depend
 * on the order in which tests run. Tests on the fixture go through that database, with one of them
 * classifying the openings first. The free-standing tests pass hand-made rows and strings straight
 * to the functions.
 */
#include "server/json_views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pgn_fixtures.h"
#include "server/pgn_files.h"
#include "store/reclassify.h"
#include "store/test_support.h"

namespace server {
namespace {

using namespace server::testing;
using nlohmann::json;
using store::GamesQuery;

// A real database holding the fixture's four games, ids 0 to 3.
class GameViewTest : public ::testing::Test {
 protected:
  GameViewTest() {
    db = store::testing::open_db(dir.file("games.zelk"));
    store::testing::import_text(*db, std::string(kFixturePgn));
  }

  // The lookup has two layers: an error, and an optional that is empty when no game has the id.
  // EXPECT does not stop the test, so a failed lookup returns a null json instead of dereferencing
  // nothing, and the caller's own comparison then fails as well.
  json view(uint32_t id) {
    auto v = game_to_json(*db, id);
    EXPECT_TRUE(v) << v.error().to_string();
    EXPECT_TRUE(v && *v) << "no game " << id;
    return v && *v ? **v : json();
  }

  // Must stand before db. Members are built in this order and destroyed in reverse, so the folder
  // exists before the database is opened in it, and the fixture lets go of the database before the
  // folder object goes.
  store::testing::TempDir dir;
  std::shared_ptr<store::Db> db;
};

// A stored game reads back exactly as the preview shows the PGN it came
// from: same header, same plies, same tree.
TEST_F(GameViewTest, StoredGamesMatchThePreviewOfTheirPgn) {
  write_file(dir.file("f.pgn"), kFixturePgn);
  json preview = json::parse(preview_pgn_file(dir.file("f.pgn"), 10).value());
  // A short preview must stop the test here: indexing a non-const json array past its end fills it
  // with nulls, and the loop would compare games against those.
  ASSERT_EQ(preview["games"].size(), 4u);
  for (uint32_t id = 0; id < 4; ++id) EXPECT_EQ(view(id), preview["games"][id]) << id;

  // nlohmann::json keeps object keys sorted, so the text has one fixed form and can be compared
  // whole, including the numbers that must not turn into strings.
  EXPECT_EQ(view(0)["meta"].dump(),
            R"({"belo":2400,"black":"Beta","date":"2021.03.04","eco":"A00","event":"Annotated",)"
            R"("opening":"Header opening","result":"1-0","round":"2","site":"Here","welo":2500,"white":"Alpha"})");
  EXPECT_EQ(view(0)["tree"]["root"][0]["comment"], "best by test");
  // A game without a tree gives null, while a game without moves gives an empty array of plies, so
  // the key is present in both cases.
  EXPECT_EQ(view(1)["tree"], nullptr);
  EXPECT_EQ(view(2)["plies"].size(), 4u);
  EXPECT_EQ(view(3)["plies"], json::array());

  // An unknown id is a successful lookup with an empty optional, not an error.
  auto unknown = game_to_json(*db, 99);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(GameViewTest, ClassificationReplacesTheHeadersOpening) {
  ASSERT_TRUE(store::reclassify_openings(*db, {}));
  auto classified = db->classified_opening(0).value();
  ASSERT_TRUE(classified);
  // The header of game 0 says A00. If the classification gave A00 too, the eco check below would
  // pass even with the header text still in place.
  ASSERT_NE(classified->eco, "A00");
  json meta = view(0)["meta"];
  EXPECT_EQ(meta["eco"], classified->eco);
  EXPECT_EQ(meta["opening"], classified->name);
  EXPECT_EQ(meta["white"], "Alpha");  // the rest of the header stays

  // A game the catalogue cannot name keeps its header texts, empty here.
  ASSERT_FALSE(db->classified_opening(3).value());
  EXPECT_EQ(view(3)["meta"]["eco"], "");
  EXPECT_EQ(view(3)["meta"]["opening"], "");
}

TEST_F(GameViewTest, ExplorerAnswerOverTheDatabase) {
  json answer = build_explore_json(store::explore(*db, START_FEN).value());
  // Games 0 and 2 open 1. e4, game 1 opens 1. d4, game 3 has no move.
  EXPECT_EQ(answer["total"], 3);
  ASSERT_EQ(answer["moves"].size(), 2u);
  EXPECT_EQ(answer["moves"][0]["san"], "e4");
  EXPECT_EQ(answer["moves"][0]["count"], 2);
  // Two of three games is 200/3, about 66.67, which has no exact binary form, so it is compared
  // within a few units of the last place. The 50 and 100 below are exact.
  EXPECT_DOUBLE_EQ(answer["moves"][0]["share"].get<double>(), 200.0 / 3.0);
  // The unfinished game stays in the divisor: one win in two games is 50, where leaving it out
  // would give 100.
  EXPECT_EQ(answer["moves"][0]["white"], 50.0);  // 1-0 and "*"
  EXPECT_EQ(answer["moves"][1]["black"], 100.0);
}

// The three strings differ by prefix and the three ratings by value, so two swapped fields show up
// in the written text. Nothing here makes white, draw and black add up to count; the caller picks
// the numbers.
store::MoveStat row(std::string san, uint32_t count, uint32_t white, uint32_t draw, uint32_t black) {
  return {.uci = "u-" + san, .san = san, .fen = "f-" + san, .count = count, .white = white, .draw = draw,
          .black = black, .avg_rating = 2000, .avg_white_rating = 2010, .avg_black_rating = 1990};
}

TEST(BuildExploreJson, SharesAndResultPercentages) {
  EXPECT_EQ(build_explore_json({}).dump(), R"({"moves":[],"total":0})");

  // The total is the sum of the rows' counts, 3 + 1 = 4, and a share is the count against that
  // total: 3/4 gives 75 and 1/4 gives 25.
  json two = build_explore_json({row("e4", 3, 1, 1, 1), row("d4", 1, 0, 0, 1)});
  EXPECT_EQ(two["total"], 4);
  EXPECT_EQ(two["moves"][0]["share"], 75.0);
  EXPECT_EQ(two["moves"][1]["share"], 25.0);
  EXPECT_EQ(two["moves"][1]["san"], "d4");  // the rows' order is kept

  json one = build_explore_json({row("c4", 4, 2, 1, 1)});
  // Compared as text because json holds 25 and 25.0 to be equal. The text also pins that
  // percentages are written as floating point and counts as integers.
  EXPECT_EQ(one.dump(),
            R"({"moves":[{"black":25.0,"black_rating":1990,"count":4,"draw":25.0,"fen":"f-c4","rating":2000,)"
            R"("san":"c4","share":100.0,"uci":"u-c4","white":50.0,"white_rating":2010}],"total":4})");

  // Zero divisors give 0.0, never NaN.
  json zero = build_explore_json({row("a3", 0, 0, 0, 0)});
  // With a single row of count 0 the total is 0 as well, so the share and the result percentages
  // all meet a zero divisor. A NaN would reach the page as null.
  EXPECT_EQ(zero["moves"][0]["share"], 0.0);
  EXPECT_EQ(zero["moves"][0]["white"], 0.0);
  EXPECT_EQ(zero["moves"][0]["draw"], 0.0);
}

// The order is player, then white and black together, then opening, eco and minimum rating. Texts
// are trimmed first and a blank one counts as absent, as does a rating of 0. Trimming covers
// non-ASCII spaces such as U+00A0 and U+2003, and upper-casing may turn one letter into two, as in
// the STRASSE case.
TEST(ExploreFilterQuery, FirstPresentFieldWins) {
  struct Case {
    const char* what;
    const char *player, *white, *black, *eco, *opening;
    uint16_t min_elo;
    std::optional<GamesQuery> query;
  } cases[] = {
      {"player wins over all", "  abc ", "w", "b", "b90", "sicilian", 2500, GamesQuery{GamesQuery::Player{"abc"}}},
      {"white and black", "", " Carl ", "Anand", "b90", "x", 0,
       GamesQuery{GamesQuery::WhiteBlack{"Carl", "Anand"}}},
      {"black alone", " ", "", "Anand", "", "", 0, GamesQuery{GamesQuery::WhiteBlack{std::nullopt, "Anand"}}},
      {"opening over eco", "", "", "", "b90", "Najdorf ", 0, GamesQuery{GamesQuery::Opening{"Najdorf"}}},
      {"eco upper-cased", "", "", "", " b90", "", 2500, GamesQuery{GamesQuery::Eco{"B90"}}},
      {"eco full Unicode upper case", "", "", "", "straße", "", 0, GamesQuery{GamesQuery::Eco{"STRASSE"}}},
      {"min elo alone", "", "", "", "", "", 2500, GamesQuery{GamesQuery::TopRated{2500}}},
      {"blank everything", " \t", "\n", "\u00a0", "\u2003", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explore_filter_query(c.player, c.white, c.black, c.eco, c.opening, c.min_elo), c.query) << c.what;
  }
}

// The board and the side to move must both be there and match. Castling rights, en passant square
// and move counters may differ or be absent, and any run of blanks separates the fields. A board
// with no side to move is refused.
TEST(IsStartFen, BoardAndSideToMoveOnly) {
  EXPECT_EQ(START_FEN, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
  struct Case {
    const char* fen;
    bool start;
  } cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", true},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 5 9", true},
      {"  rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR \t w", true},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1", false},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR", false},
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_start_fen(c.fen), c.start) << c.fen;
}

}  // namespace
}  // namespace server
