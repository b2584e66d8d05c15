// The puzzle routes through the router, on a puzzle database imported from
// a file in the public layout: how the query is read (themes, ratings,
// limit and their fallbacks), the puzzle and hit JSON, facets, the search
// through a position, the failure texts, and that the puzzle database is
// used whatever collection is active.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "puzzle_fixture.h"
#include "store/db.h"

namespace server {
namespace {

using testing::json;
using testing::PuzzleFixture;

// The six puzzles of store::testing::kPuzzleRows, ids 0 to 5:
//   0 rating 1024  mate mateIn1 oneMove opening
//   1 rating 1340  advantage attackingF2F7 long opening (popularity -3)
//   2 rating 1812  crushing endgame long pawnEndgame
//   3 rating 1500  advantage endgame oneMove promotion
//   4 rating 1500  advantage middlegame short
//   5 rating 2031  enPassant opening oneMove
struct SixPuzzles : PuzzleFixture {
  SixPuzzles() {
    const json end = import(write("puzzles.csv", store::testing::puzzle_csv()));
    EXPECT_EQ(end["result"]["puzzles"], 6) << end.dump();
  }
};

TEST(PuzzleRoutes, EmptyPuzzleDatabase) {
  PuzzleFixture s;
  EXPECT_EQ(s.failure("GET", "/api/puzzles/random"), "nog geen puzzels geïmporteerd");
  // Unreadable ratings fall back to the unfiltered defaults.
  EXPECT_EQ(s.failure("GET", "/api/puzzles/random?min_rating=abc&max_rating=-5&themes=,%20,"),
            "nog geen puzzels geïmporteerd");
  EXPECT_EQ(s.failure("GET", "/api/puzzles/random?themes=fork"), "geen puzzels gevonden voor dit filter");
  EXPECT_EQ(s.failure("GET", "/api/puzzles/random?min_rating=1500"), "geen puzzels gevonden voor dit filter");
  EXPECT_EQ(s.ok("GET", "/api/puzzles/facets"), json::parse(R"({"themes":[],"total":0})"));
  EXPECT_EQ(s.ok("GET", "/api/puzzles/facets?themes=fork"), json::parse(R"({"themes":[],"total":0})"));
  EXPECT_EQ(s.ok("GET", "/api/puzzles/find?fen=8/8/8/4k3/8/8/4P3/4K3%20w%20-%20-%200%201"),
            json::parse(R"({"hits":[],"total":0})"));
}

// Each query's matches: the facets' total counts them, and every draw of
// the random route is one of them (or the route says none match).
TEST(PuzzleRoutes, FilterOfTheQuery) {
  SixPuzzles s;
  struct Case {
    std::string query;
    std::set<int> ids;
  };
  const std::set<int> all = {0, 1, 2, 3, 4, 5};
  const Case cases[] = {
      {"", all},
      {"themes=opening", {0, 1, 5}},
      {"themes=opening,%20oneMove,,", {0, 5}},
      {"themes=+opening+,oneMove", {0, 5}},
      {"themes=opening,opening", {0, 1, 5}},
      {"themes=Opening", {}},  // names match byte for byte
      {"themes=opening,absent", {}},
      {"min_rating=1500&max_rating=1500", {3, 4}},
      {"min_rating=%2B1500", {2, 3, 4, 5}},
      {"max_rating=1499", {0, 1}},
      {"max_rating=65534", all},
      {"min_rating=2000&max_rating=1000", {}},
      {"min_rating=abc&max_rating=-5", all},
      {"min_rating=1500.0&max_rating=70000", all},
      {"min_rating=%201500", all},
      {"themes=advantage&min_rating=1400&max_rating=1599", {3, 4}},
      {"themes=endgame&unknown=1", {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json facets = s.ok("GET", "/api/puzzles/facets?" + c.query);
    EXPECT_EQ(facets["total"], c.ids.size());
    if (c.ids.empty()) {
      EXPECT_EQ(s.failure("GET", "/api/puzzles/random?" + c.query), "geen puzzels gevonden voor dit filter");
      continue;
    }
    std::set<int> drawn;
    for (int i = 0; i < 40; ++i) {
      const json puzzle = s.ok("GET", "/api/puzzles/random?" + c.query);
      drawn.insert(puzzle["id"].get<int>());
    }
    EXPECT_TRUE(std::includes(c.ids.begin(), c.ids.end(), drawn.begin(), drawn.end()))
        << "drew " << json(drawn).dump();
  }
}

TEST(PuzzleRoutes, PuzzleJson) {
  SixPuzzles s;
  EXPECT_EQ(s.ok("GET", "/api/puzzles/random?themes=enPassant"), json::parse(R"({
    "fen": "rnbqkbnr/ppp1pppp/8/3pP3/8/8/PPPP1PPP/RNBQKBNR b KQkq - 0 2",
    "game_url": "https://lichess.org/Xk7TbUzD#4",
    "id": 5,
    "moves": ["f7f5", "e5f6"],
    "nb_plays": 2208,
    "opening_tags": ["Scandinavian_Defense", "Scandinavian_Defense_Other_variations"],
    "popularity": 97,
    "rating": 2031,
    "rating_deviation": 85,
    "themes": ["enPassant", "opening", "oneMove"]})"));
  const json negative = s.ok("GET", "/api/puzzles/random?themes=attackingF2F7");
  EXPECT_EQ(negative["id"], 1);
  EXPECT_TRUE(negative["popularity"].is_number_integer());
  EXPECT_EQ(negative["popularity"], -3);
  // A row without opening tags has an empty list.
  EXPECT_EQ(s.ok("GET", "/api/puzzles/random?themes=pawnEndgame")["opening_tags"], json::array());
  // The keys, in the order written: no source id, no ply.
  std::vector<std::string> keys;
  for (const auto& [key, value] : negative.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fen", "game_url", "id", "moves", "nb_plays", "opening_tags",
                                            "popularity", "rating", "rating_deviation", "themes"}));
  EXPECT_EQ(negative.dump().find("00sJ9"), std::string::npos);
}

TEST(PuzzleRoutes, Facets) {
  SixPuzzles s;
  auto facets = [](std::initializer_list<std::pair<const char*, int>> rows) {
    json themes = json::array();
    for (const auto& [name, count] : rows) themes.push_back({{"count", count}, {"name", name}});
    return themes;
  };
  // Unfiltered: the whole collection's counts, by count then name.
  EXPECT_EQ(s.ok("GET", "/api/puzzles/facets"),
            json({{"themes", facets({{"advantage", 3}, {"oneMove", 3}, {"opening", 3}, {"endgame", 2}, {"long", 2},
                                     {"attackingF2F7", 1}, {"crushing", 1}, {"enPassant", 1}, {"mate", 1},
                                     {"mateIn1", 1}, {"middlegame", 1}, {"pawnEndgame", 1}, {"promotion", 1},
                                     {"short", 1}})},
                  {"total", 6}}));
  // Filtered: the other themes among the matches; the filter's own left out.
  EXPECT_EQ(s.ok("GET", "/api/puzzles/facets?themes=opening"),
            json({{"themes", facets({{"oneMove", 2}, {"advantage", 1}, {"attackingF2F7", 1}, {"enPassant", 1},
                                     {"long", 1}, {"mate", 1}, {"mateIn1", 1}})},
                  {"total", 3}}));
  EXPECT_EQ(s.ok("GET", "/api/puzzles/facets?themes=endgame,advantage&min_rating=1400"),
            json({{"themes", facets({{"oneMove", 1}, {"promotion", 1}})}, {"total", 1}}));
}

TEST(PuzzleRoutes, FindThroughAPosition) {
  SixPuzzles s;
  // 25 more puzzles from the pawn ending's start, ids 6 to 30.
  const json end = s.import(s.write("more.csv", store::testing::puzzle_csv(store::testing::many_rows(25))));
  ASSERT_EQ(end["result"]["puzzles"], 25);

  const std::string start = "/api/puzzles/find?fen=8/8/8/4k3/8/8/4P3/4K3+w+-+-+0+1";
  json found = s.ok("GET", start);
  EXPECT_EQ(found["total"], 26);
  ASSERT_EQ(found["hits"].size(), 20u);  // the default limit
  const json& first = found["hits"][0];
  EXPECT_EQ(first["id"], 2);
  EXPECT_EQ(first["ply"], 0);
  // A hit is the puzzle's JSON with its ply.
  json without_ply = first;
  without_ply.erase("ply");
  EXPECT_EQ(without_ply, s.ok("GET", "/api/puzzles/random?themes=pawnEndgame"));
  EXPECT_EQ(found["hits"][1]["id"], 6);

  struct Case {
    std::string query;
    size_t hits;
  };
  const Case limits[] = {{"&limit=abc", 20}, {"&limit=-1", 20}, {"&limit=0", 0}, {"&limit=%2B3", 3},
                         {"&limit=100", 26}, {"&limit=18446744073709551616", 20}};
  for (const Case& c : limits) {
    SCOPED_TRACE(c.query);
    found = s.ok("GET", start + c.query);
    EXPECT_EQ(found["total"], 26);
    EXPECT_EQ(found["hits"].size(), c.hits);
  }

  // After the first move (ply 1), with another clock and move number.
  found = s.ok("GET", "/api/puzzles/find?limit=1&fen=8/8/8/4k3/8/8/3KP3/8%20b%20-%20-%2017%2060");
  EXPECT_EQ(found["total"], 26);
  EXPECT_EQ(found["hits"][0]["id"], 2);
  EXPECT_EQ(found["hits"][0]["ply"], 1);

  // A position that cannot be read is answered in words the user can act on.
  struct Unreadable {
    const char* query;
    const char* error;
  };
  const char* empty = "Geen stelling om op te zoeken: zet een stelling op het bord of vul een FEN in.";
  const char* no_kings = "Geen geldige stelling: wit en zwart hebben elk een koning nodig.";
  const char* typo = "Deze FEN is onleesbaar; controleer de tekst in het FEN-veld.";
  const Unreadable unreadable[] = {
      {"", empty},
      {"?fen=", empty},
      {"?fen=+%20+", empty},
      {"?limit=5", empty},
      {"?fen=8/8/8/8/8/8/8/8+w+-+-+0+1", no_kings},  // the search dialog's empty board
      {"?fen=8/8/8/4k3/8/8/8/8+w+-+-+0+1", no_kings},
      {"?fen=xyz", typo},
      {"?fen=8/8/8/4k3/8/8/4P3/4K3+x+-+-+0+1", typo},
  };
  for (const Unreadable& c : unreadable) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(s.failure("GET", std::string("/api/puzzles/find") + c.query), c.error);
  }
}

// The routes read the puzzle database beside the main database, whichever
// collection is active, and never put puzzles into the active database.
TEST(PuzzleRoutes, PuzzleDatabaseWhateverCollectionIsActive) {
  SixPuzzles s;
  {
    auto manager = s.state->dbs.lock();
    ASSERT_TRUE(manager->create("eigen").has_value());
    ASSERT_TRUE(manager->select("eigen").has_value());
  }
  EXPECT_EQ(s.ok("GET", "/api/puzzles/facets")["total"], 6);
  EXPECT_EQ(s.ok("GET", "/api/puzzles/random?themes=enPassant")["id"], 5);
  EXPECT_EQ(store::check_puzzles(*s.state->db()).value().puzzles, 0u);
  std::shared_ptr<store::Db> main;
  {
    auto manager = s.state->dbs.lock();
    main = manager->get(manager->main_name()).value();
  }
  EXPECT_EQ(store::check_puzzles(*main).value().puzzles, 0u);
}

}  // namespace
}  // namespace server
