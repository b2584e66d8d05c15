// The game routes through dispatch on a real database of four known games:
// counts, the game list's selectors and paging, one game's view, header
// edits and deletion.
#include <gtest/gtest.h>

#include "routes_fixture.h"
#include "server/json_views.h"
#include "store/game_list.h"

namespace server {
namespace {

using testing::GamesFixture;
using testing::json;

TEST(GameRoutes, StatsCountTheActiveDatabase) {
  GamesFixture s;
  const json answer = s.ok("GET", "/api/stats");
  auto stats = s.state->db()->stats().value();
  EXPECT_EQ(answer["games"], 4);
  EXPECT_GT(stats.unique_positions, 0u);
  EXPECT_EQ(answer.dump(), fmt::format(R"({{"dedup_factor":{},"games":4,"occurrences":{},"unique_positions":{}}})",
                                       json(double(stats.occurrences) / double(stats.unique_positions)).dump(),
                                       stats.occurrences, stats.unique_positions));

  // No positions: the factor is a floating-point zero, not a division by zero.
  ASSERT_TRUE(s.ok("POST", "/api/databases/create", json{{"name", "leeg"}}).is_object());
  EXPECT_EQ(s.ok("GET", "/api/stats").dump(),
            R"({"dedup_factor":0.0,"games":0,"occurrences":0,"unique_positions":0})");
}

TEST(GameRoutes, GameListRowsCarryTheHeaderWithoutSiteAndRound) {
  GamesFixture s;
  const json answer = s.ok("GET", "/api/games?limit=1");
  EXPECT_EQ(answer.dump(),
            R"({"games":[{"belo":0,"black":"Club","date":"2022.02.02","eco":"","event":"Club","id":3,)"
            R"("opening":"","result":"1-0","welo":0,"white":"Amateur"}]})");
  const json first = s.ok("GET", "/api/games?offset=2&limit=1")["games"][0];
  EXPECT_EQ(first.dump(),
            R"({"belo":2780,"black":"Nakamura, Hikaru","date":"2020.01.01","eco":"C65","event":"Tata","id":0,)"
            R"("opening":"Ruy Lopez","result":"1-0","welo":2850,"white":"Carlsen, Magnus"})");
}

TEST(GameRoutes, GameListSelectorsAndPaging) {
  GamesFixture s;
  struct Case {
    const char* query;
    std::vector<uint32_t> ids;
  } cases[] = {
      {"", {3, 1, 0, 2}},                         // newest first
      {"?player=%20%20&white=&sort=", {3, 1, 0, 2}},  // blank names are not given
      {"?sort=rating", {0, 2, 1, 3}},             // best rated first, the unrated game last
      {"?sort=Rating", {3, 1, 0, 2}},             // only "rating" exactly
      {"?min_elo=2800", {0, 2}},
      {"?min_elo=70000", {3, 1, 0, 2}},           // too large for 16 bits: absent
      {"?min_elo=2800&sort=rating", {0, 2}},
      {"?eco=c6", {0}},                           // upper-cased prefix
      {"?eco=+d3+", {1}},                         // "+" reads as a space, then trimmed
      {"?white=nakamura", {1}},
      {"?black=carlsen", {2}},
      {"?white=anand&black=carlsen", {2}},
      {"?opening=ruy", {0}},
      {"?player=carlsen&white=anand&sort=rating", {0, 2}},  // the player wins over everything
      {"?limit=2", {3, 1}},
      {"?offset=1&limit=2", {1, 0}},
      {"?offset=9", {}},
      {"?limit=0", {}},
      {"?limit=abc&offset=-1", {3, 1, 0, 2}},     // malformed numbers are absent
  };
  for (const auto& c : cases) {
    const json answer = s.ok("GET", std::string("/api/games") + c.query);
    std::vector<uint32_t> got = GamesFixture::ids(answer);
    if (std::string_view(c.query).starts_with("?player=carlsen")) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids) << c.query;
  }
}

TEST(GameRoutes, GameListPagesHoldAtMost200Rows) {
  GamesFixture s;
  store::testing::import_text(*s.state->db(), store::testing::random_games(250, 7, 4));
  EXPECT_EQ(s.ok("GET", "/api/games?limit=1000")["games"].size(), 200u);
  EXPECT_EQ(s.ok("GET", "/api/games")["games"].size(), 50u);
}

TEST(GameRoutes, OneGameAsItsView) {
  GamesFixture s;
  const json view = s.ok("GET", "/api/game/3");
  EXPECT_EQ(view, game_to_json(*s.state->db(), 3).value().value());
  EXPECT_EQ(view["plies"].size(), 7u);
  EXPECT_EQ(view["plies"][6]["san"], "Qxf7#");
  EXPECT_EQ(view["tree"]["root"][0]["comment"], "king pawn");
  EXPECT_EQ(s.ok("GET", "/api/game/+1")["meta"]["white"], "Nakamura, Hikaru");
  EXPECT_EQ(s.failure("GET", "/api/game/4"), "partij niet gevonden");
  EXPECT_EQ(s.failure("GET", "/api/game/x1"), "invalid digit found in string");
}

TEST(GameRoutes, HeaderEditsReplaceOnlyTheGivenFields) {
  GamesFixture s;
  const core::GameMeta before = s.state->db()->game(1).value()->first;

  // An empty body writes the stored header back unchanged.
  EXPECT_EQ(s.ok("POST", "/api/game/1/meta", json::object()), json({{"ok", true}}));
  EXPECT_EQ(s.state->db()->game(1).value()->first, before);

  const json body = {{"white", "Nakamura, H."}, {"event", "Oslo"}, {"welo", 70000},  {"belo", "2900"},
                     {"site", "Elders"},        {"round", "9"},    {"opening", "x"}, {"date", 20210505}};
  EXPECT_EQ(s.ok("POST", "/api/game/1/meta", body), json({{"ok", true}}));
  core::GameMeta want = before;
  want.white = "Nakamura, H.";
  want.event = "Oslo";
  want.white_elo = 4464;  // the low 16 bits of 70000
  EXPECT_EQ(s.state->db()->game(1).value()->first, want);
  // The indexes follow the new header.
  EXPECT_EQ(GamesFixture::ids(s.ok("GET", "/api/games?white=nakamura%2C%20h.")), std::vector<uint32_t>{1});

  EXPECT_EQ(s.ok("POST", "/api/game/1/meta", json{{"welo", 2500}, {"result", "1-0"}}), json({{"ok", true}}));
  EXPECT_EQ(s.state->db()->game(1).value()->first.white_elo, 2500);
  EXPECT_EQ(s.state->db()->game(1).value()->first.result, "1-0");

  EXPECT_EQ(s.failure("POST", "/api/game/9/meta", json::object()), "partij niet gevonden");
}

// A header value is one line of a PGN tag: a text with a line break or
// another control character is refused, naming the field and the
// character, and the stored header stays as it was, also for the fields
// given beside it. Other characters, a non-breaking space among them, are
// taken as they are.
TEST(GameRoutes, HeaderEditsRefuseControlCharacters) {
  GamesFixture s;
  const core::GameMeta before = s.state->db()->game(1).value()->first;
  struct Case {
    const char* field;
    std::string value;
    const char* refusal;
  } cases[] = {
      {"white", "Nakamura,\nHikaru", "ongeldig teken in white: stuurteken U+000A"},
      {"event", "Tata\r\nSteel", "ongeldig teken in event: stuurteken U+000D"},
      {"black", "Anand\t", "ongeldig teken in black: stuurteken U+0009"},
      {"date", std::string("2020.01.01\0", 11), "ongeldig teken in date: stuurteken U+0000"},
      {"eco", "C65\x7f", "ongeldig teken in eco: stuurteken U+007F"},
      {"result", "1-0\u0085", "ongeldig teken in result: stuurteken U+0085"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(s.failure("POST", "/api/game/1/meta", json{{"welo", 2100}, {"site", "x"}, {c.field, c.value}}),
              c.refusal);
    EXPECT_EQ(s.state->db()->game(1).value()->first, before);
  }

  const std::string kept = "Nakamura\u00a0– Ünal";
  EXPECT_EQ(s.ok("POST", "/api/game/1/meta", json{{"white", kept}}), json({{"ok", true}}));
  EXPECT_EQ(s.state->db()->game(1).value()->first.white, kept);
}

TEST(GameRoutes, DeletingAGame) {
  GamesFixture s;
  EXPECT_EQ(s.ok("POST", "/api/game/1/delete"), json({{"deleted", true}}));
  EXPECT_EQ(s.ok("POST", "/api/game/1/delete"), json({{"deleted", false}}));
  EXPECT_EQ(s.failure("GET", "/api/game/1"), "partij niet gevonden");
  EXPECT_EQ(s.ok("GET", "/api/stats")["games"], 3);
  EXPECT_EQ(GamesFixture::ids(s.ok("GET", "/api/games")), (std::vector<uint32_t>{3, 0, 2}));
}

}  // namespace
}  // namespace server
