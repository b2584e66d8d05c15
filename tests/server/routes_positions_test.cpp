// The board, search and explorer routes through dispatch: legal moves,
// playing a move, naming openings, position search with its filters and
// limits, and the explorer with its start-position cache.
#include <gtest/gtest.h>

#include "core/fen_services.h"
#include "openings/catalog.h"
#include "routes_fixture.h"
#include "server/json_views.h"
#include "store/explorer.h"

namespace server {
namespace {

using testing::GamesFixture;
using testing::json;
using testing::kAfterE4;
using testing::kStartFen;
using testing::StateFixture;

TEST(BoardRoutes, PlayingAMove) {
  StateFixture s;
  EXPECT_EQ(s.ok("POST", "/api/play", json{{"fen", kStartFen}, {"uci", "e2e4"}}).dump(),
            R"({"fen":"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1","over":false,)"
            R"("result":null,"san":"e4"})");
  // Fool's mate ends the game.
  EXPECT_EQ(s.ok("POST", "/api/play",
                 json{{"fen", "rnbqkbnr/pppp1ppp/8/4p3/6P1/5P2/PPPPP2P/RNBQKBNR b KQkq - 0 2"}, {"uci", "d8h4"}}),
            json::parse(R"({"fen":"rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3",
                            "over":true,"result":"0-1","san":"Qh4#"})"));
  // A pawn reaching the last rank without a letter becomes a queen.
  EXPECT_EQ(s.ok("POST", "/api/play", json{{"fen", "8/P7/8/8/8/8/8/k6K w - - 0 1"}, {"uci", "a7a8"}})["san"], "a8=Q+");

  struct Refusal {
    std::optional<json> body;
    const char* message;
  } refusals[] = {
      {std::nullopt, "veld ontbreekt: fen"},
      {json::array({kStartFen, "e2e4"}), "veld ontbreekt: fen"},
      {json{{"fen", 1}, {"uci", "e2e4"}}, "veld ontbreekt: fen"},
      {json{{"fen", kStartFen}}, "veld ontbreekt: uci"},
      {json{{"fen", kStartFen}, {"uci", "e2e5"}}, "ongeldige zet"},
      {json{{"fen", "no fen"}, {"uci", "e2e4"}}, "ongeldige zet"},
      {json{{"fen", kStartFen}, {"uci", "zz"}}, "ongeldige zet"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(s.failure("POST", "/api/play", r.body), r.message) << (r.body ? r.body->dump() : "no body");
  }
}

TEST(BoardRoutes, LegalMovesInGenerationOrder) {
  StateFixture s;
  const json answer = s.ok("POST", "/api/legal", json{{"fen", kAfterE4}});
  auto expected = core::legal_moves_from_fen(kAfterE4).value();
  ASSERT_EQ(answer["moves"].size(), 20u);
  ASSERT_EQ(expected.size(), 20u);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answer["moves"][i], json({{"fen", expected[i].fen}, {"san", expected[i].san}, {"uci", expected[i].uci}}));
  }
  EXPECT_EQ(answer.begin().key(), "moves");
  EXPECT_EQ(answer.size(), 1u);
  EXPECT_TRUE(s.failure("POST", "/api/legal", json{{"fen", "8/8/8 w"}}).starts_with("invalid FEN/EPD: "));
  EXPECT_EQ(s.failure("POST", "/api/legal", json::object()), "veld ontbreekt: fen");
}

TEST(BoardRoutes, OpeningNamesAndTheCatalogue) {
  StateFixture s;
  // 1. e4 e5 2. Nf3 Nc6 3. Bb5, each position after a move; one element
  // that is no text is skipped.
  std::vector<std::string> fens;
  std::string fen(kStartFen);
  for (const char* uci : {"e2e4", "e7e5", "g1f3", "b8c6", "f1b5"}) {
    fen = core::apply_uci(fen, uci).value().second;
    fens.push_back(fen);
  }
  json list = json(fens);
  list.push_back(7);
  const json named = s.ok("POST", "/api/opening", json{{"fens", list}});
  auto want = openings::classify_fens(fens).value();
  EXPECT_EQ(named, json({{"eco", want.eco}, {"name", want.name}}));
  EXPECT_EQ(want.eco, "C60");

  EXPECT_EQ(s.ok("POST", "/api/opening", json{{"fens", json::array()}}), nullptr);
  EXPECT_EQ(s.ok("POST", "/api/opening", json{{"fens", "e4"}}), nullptr);
  EXPECT_EQ(s.ok("POST", "/api/opening"), nullptr);

  const json catalogue = s.ok("GET", "/api/openings");
  ASSERT_EQ(catalogue["openings"].size(), openings::list().size());
  EXPECT_EQ(catalogue["openings"][0], json({{"eco", openings::list()[0].eco}, {"name", openings::list()[0].name}}));
}

json exact(std::string_view fen) { return json{{"kind", "exact_position"}, {"fen", fen}}; }

TEST(SearchRoutes, PositionSearchWithFiltersAndOrder) {
  GamesFixture s;
  // After 1. e4 (ply 0, the first move's): games 0, 2 and 3, by id; by
  // rating the unrated game has no page place but counts.
  json answer = s.ok("POST", "/api/query", json{{"query", exact(kAfterE4)}});
  EXPECT_EQ(answer["total"], 3);
  ASSERT_EQ(answer["hits"].size(), 3u);
  EXPECT_EQ(answer["hits"][0].dump(),
            R"({"game_id":0,"meta":{"black":"Nakamura, Hikaru","black_elo":2780,"date":"2020.01.01","eco":"C65",)"
            R"("event":"Tata","opening":"Ruy Lopez","result":"1-0","round":"1","site":"Wijk","white":"Carlsen, Magnus",)"
            R"("white_elo":2850},"ply":0})");
  answer = s.ok("POST", "/api/query", json{{"query", exact(kAfterE4)}, {"sort", "rating"}});
  EXPECT_EQ(answer["hits"][0]["game_id"], 0);
  EXPECT_EQ(answer["hits"][1]["game_id"], 2);

  // A filter narrows the games; paging keeps the total.
  answer = s.ok("POST", "/api/query", json{{"query", exact(kAfterE4)}, {"player", " carlsen "}});
  EXPECT_EQ(answer["total"], 2);
  answer = s.ok("POST", "/api/query", json{{"query", exact(kAfterE4)}, {"offset", 1}, {"limit", 1}});
  EXPECT_EQ(answer["total"], 3);
  ASSERT_EQ(answer["hits"].size(), 1u);
  EXPECT_EQ(answer["hits"][0]["game_id"], 2);
  answer = s.ok("POST", "/api/query", json{{"query", exact(kAfterE4)}, {"min_elo", 2810}});
  EXPECT_EQ(answer["total"], 1);  // only game 0 is rated 2810 or more

  EXPECT_EQ(s.failure("POST", "/api/query"), "missing field `query`");
  EXPECT_EQ(s.failure("POST", "/api/query", json{{"offset", 1}}), "missing field `query`");
  EXPECT_EQ(s.failure("POST", "/api/query", json{{"query", {{"kind", "triangle"}}}}),
            "unknown variant `triangle`, expected one of `exact_position`, `pattern`, `material`, `and`, `or`");
}

TEST(SearchRoutes, SearchPagesHoldAtMost500Hits) {
  StateFixture s;
  store::testing::import_text(*s.state->db(), store::testing::random_games(600, 3, 2));
  // The black king on e8 after White's first move: every game matches once.
  const json kings = {{"kind", "pattern"}, {"pieces", {{{"role", "king"}, {"color", "black"}, {"square", "e8"}}}}};
  json answer = s.ok("POST", "/api/query", json{{"query", kings}, {"limit", 600}});
  EXPECT_EQ(answer["total"], 600);
  EXPECT_EQ(answer["hits"].size(), 500u);
  answer = s.ok("POST", "/api/query", json{{"query", kings}, {"limit", "600"}});
  EXPECT_EQ(answer["hits"].size(), 50u);  // a number given as text is absent
  answer = s.ok("POST", "/api/query", json{{"query", kings}, {"limit", -1}});
  EXPECT_EQ(answer["hits"].size(), 50u);
}

TEST(ExplorerRoute, AnswersOverAllGamesAFilterOrANamedDatabase) {
  GamesFixture s;
  const json start = s.explore_start();
  EXPECT_EQ(start, build_explore_json(store::explore(*s.state->db(), kStartFen).value()));
  EXPECT_EQ(start["total"], 4);
  ASSERT_EQ(start["moves"].size(), 2u);
  const json& e4 = start["moves"][0];
  EXPECT_EQ(e4["san"], "e4");
  EXPECT_EQ(e4["uci"], "e2e4");
  EXPECT_EQ(e4["fen"], kAfterE4);
  EXPECT_EQ(e4["count"], 3);
  EXPECT_EQ(e4["share"], 75.0);
  EXPECT_DOUBLE_EQ(e4["white"].get<double>(), 200.0 / 3.0);
  EXPECT_EQ(e4["draw"], 0.0);
  EXPECT_DOUBLE_EQ(e4["black"].get<double>(), 100.0 / 3.0);
  EXPECT_EQ(start["moves"][1]["draw"], 100.0);
  EXPECT_EQ(start["moves"][1]["share"], 25.0);

  // After 1. e4 with a player filter: only Carlsen's two games.
  const json filtered = s.ok("POST", "/api/explore", json{{"fen", kAfterE4}, {"player", "carlsen"}});
  EXPECT_EQ(filtered["total"], 2);
  ASSERT_EQ(filtered["moves"].size(), 2u);
  EXPECT_EQ(filtered["moves"][0]["count"], 1);

  // A named database.
  ASSERT_TRUE(s.ok("POST", "/api/databases/create", json{{"name", "ander"}}).is_object());
  ASSERT_TRUE(s.ok("POST", "/api/databases/select", json{{"name", "chess"}}).is_object());
  store::testing::import_text(*s.state->dbs.lock()->get("ander").value(), "1. d4 *\n");
  const json named = s.ok("POST", "/api/explore", json{{"fen", kStartFen}, {"db", "ander"}});
  EXPECT_EQ(named["total"], 1);
  EXPECT_EQ(named["moves"][0]["san"], "d4");

  EXPECT_EQ(s.failure("POST", "/api/explore", json{{"fen", kStartFen}, {"db", "geen"}}), "database bestaat niet");
  EXPECT_EQ(s.failure("POST", "/api/explore", json{{"db", "ander"}}), "veld ontbreekt: fen");
  // A position no game reached answers empty; a FEN that is no position
  // fails with the store's text.
  EXPECT_EQ(s.ok("POST", "/api/explore", json{{"fen", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"}}),
            json({{"moves", json::array()}, {"total", 0}}));
  EXPECT_TRUE(s.failure("POST", "/api/explore", json{{"fen", "8/8/8/8/8/8/8/8 w - - 0 1"}})
                  .starts_with("query error: invalid FEN/EPD"));
}

// The start position's answer is cached: games added behind the routes'
// back (no route or job clears the cache then) show only in answers that
// do not use it.
TEST(ExplorerRoute, OnlyTheUnfilteredStartPositionOfTheActiveDatabaseIsCached) {
  GamesFixture s;
  const json first = s.explore_start();
  store::testing::import_text(*s.state->db(), "[White \"Carlsen\"]\n\n1. c4 *\n");

  EXPECT_EQ(s.explore_start(), first);
  // Other castling rights and counters still name the start position.
  EXPECT_EQ(s.ok("POST", "/api/explore", json{{"fen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 5 9"}}), first);

  // Black to move is another position; a filter and a named database
  // compute afresh and leave the cache as it was.
  EXPECT_EQ(s.ok("POST", "/api/explore", json{{"fen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1"}})["total"], 0);
  EXPECT_EQ(s.ok("POST", "/api/explore", json{{"fen", kStartFen}, {"player", "carlsen"}})["total"], 3);
  EXPECT_EQ(s.ok("POST", "/api/explore", json{{"fen", kStartFen}, {"min_elo", 2800}})["total"], 2);
  EXPECT_EQ(s.ok("POST", "/api/explore", json{{"fen", kStartFen}, {"db", "chess"}})["total"], 5);
  EXPECT_EQ(s.explore_start(), first);

  // A filter that is blank counts as none and uses the cache.
  EXPECT_EQ(s.ok("POST", "/api/explore", json{{"fen", kStartFen}, {"player", "  "}, {"min_elo", "2800"}}), first);
}

}  // namespace
}  // namespace server
