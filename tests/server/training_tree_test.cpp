// The opening training tree: the worked example of a player P's games, the
// reference ranking, depth and min_count limits, the player's name as the
// explorer compares it, and the route's fields, defaults and failures
// through dispatch.
#include "server/training_tree.h"

#include <string>

#include <gtest/gtest.h>

#include "server/json_views.h"
#include "server_fixture.h"
#include "store/db.h"

namespace server {
namespace {

using testing::json;
using testing::StateFixture;

std::string game(const std::string& white, const std::string& black, const std::string& result,
                 const std::string& moves) {
  return "[White \"" + white + "\"]\n[Black \"" + black + "\"]\n[Result \"" + result + "\"]\n\n" + moves + " " +
         result + "\n\n";
}

// P with White: 1.e4 three times (1-0, 1-0, 1/2-1/2; Black answered e5
// twice and c5 once) and 1.d4 once (0-1). P with Black: met 1.e4 once (1-0)
// and 1.d4 once (1/2-1/2).
const std::string kPlayerGames = game("P", "Q", "1-0", "1. e4 e5 2. Nf3") + game("P", "Q", "1-0", "1. e4 e5") +
                                 game("P", "Q", "1/2-1/2", "1. e4 c5") + game("P", "Q", "0-1", "1. d4 d5") +
                                 game("Q", "P", "1-0", "1. e4 e6") + game("Q", "P", "1/2-1/2", "1. d4 Nf6");

// Reference at the start position: d4 5 games, e4 3, c4 2.
std::string reference_games() {
  std::string pgn;
  for (int i = 0; i < 5; ++i) pgn += game("R", "S", "1-0", "1. d4 d5");
  for (int i = 0; i < 3; ++i) pgn += game("R", "S", "0-1", "1. e4 e5");
  for (int i = 0; i < 2; ++i) pgn += game("R", "S", "1/2-1/2", "1. c4 e5");
  return pgn;
}

void import_into(store::Db& db, const std::string& pgn) {
  pgn::MemorySource source(pgn);
  auto stats = db.import_batched(source, 50000, nullptr);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
}

// The player's database is the main one ("chess"); "ref" a collection.
struct TreeFixture : StateFixture {
  TreeFixture() {
    import_into(*state->db(), kPlayerGames);
    auto dbs = state->dbs.lock();
    auto name = dbs->create("ref");
    EXPECT_TRUE(name.has_value());
    import_into(**dbs->get("ref"), reference_games());
  }
  std::shared_ptr<store::Db> ref() { return *state->dbs.lock()->get("ref"); }
  json tree(json body) { return ok("POST", "/api/training/tree", std::move(body)); }
};

// The moves of one level, in order.
std::vector<std::string> sans(const json& nodes) {
  std::vector<std::string> out;
  for (const json& n : nodes) out.push_back(n["san"].get<std::string>());
  return out;
}

// Levels below the first node's chain of first children.
int depth_of(const json& nodes) { return nodes.empty() ? 0 : 1 + depth_of(nodes[0]["children"]); }

TEST(TrainingTree, TheWorkedExampleLevelByLevel) {
  TreeFixture s;
  const store::Db& user = *s.state->db();

  const json white1 = build_training_tree(user, nullptr, START_FEN, "P", true, 1, 1);
  ASSERT_EQ(sans(white1), (std::vector<std::string>{"e4", "d4"}));
  EXPECT_EQ(white1[0], json::parse(R"({"san":"e4","uci":"e2e4",
      "fen":"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
      "count":3,"white":2,"draw":1,"black":0,"is_user":true,"ref_rank":null,"ref_share":null,"children":[]})"));
  EXPECT_EQ(white1[1]["count"], 1);
  EXPECT_EQ(white1[1]["black"], 1);
  EXPECT_EQ(white1[1]["is_user"], true);

  const json white2 = build_training_tree(user, nullptr, START_FEN, "P", true, 2, 1);
  const json& replies = white2[0]["children"];
  ASSERT_EQ(sans(replies), (std::vector<std::string>{"e5", "c5"}));
  EXPECT_EQ(replies[0]["count"], 2);
  EXPECT_EQ(replies[1]["count"], 1);
  EXPECT_EQ(replies[0]["is_user"], false);
  EXPECT_EQ(replies[1]["is_user"], false);
  EXPECT_EQ(replies[0]["children"], json::array());

  // min_count 2 drops d4 with its subtree, and c5 below e4.
  const json pruned = build_training_tree(user, nullptr, START_FEN, "P", true, 2, 2);
  ASSERT_EQ(sans(pruned), std::vector<std::string>{"e4"});
  EXPECT_EQ(sans(pruned[0]["children"]), std::vector<std::string>{"e5"});

  // Equal counts come in move generation order.
  const json black1 = build_training_tree(user, nullptr, START_FEN, "P", false, 1, 1);
  ASSERT_EQ(sans(black1), (std::vector<std::string>{"d4", "e4"}));
  for (const json& n : black1) {
    EXPECT_EQ(n["count"], 1);
    EXPECT_EQ(n["is_user"], false);
  }
  EXPECT_EQ(build_training_tree(user, nullptr, START_FEN, "P", false, 2, 1)[0]["children"][0]["is_user"], true);
}

TEST(TrainingTree, EmptyTreesAndWhoIsToMove) {
  TreeFixture s;
  const store::Db& user = *s.state->db();
  struct Case {
    const char* name;
    std::string fen;
    std::string player;
    uint8_t depth;
  };
  const Case empty[] = {
      {"depth 0", std::string(START_FEN), "P", 0},
      {"unknown player", std::string(START_FEN), "Nobody", 3},
      {"spaces around the name", std::string(START_FEN), " P ", 3},
      {"unreadable FEN", "no fen at all", "P", 3},
  };
  for (const Case& c : empty) {
    EXPECT_EQ(build_training_tree(user, nullptr, c.fen, c.player, true, c.depth, 1), json::array()) << c.name;
    EXPECT_EQ(build_training_tree(user, nullptr, c.fen, c.player, false, c.depth, 1), json::array()) << c.name;
  }
  // ASCII letters in another case find the same games.
  EXPECT_EQ(build_training_tree(user, nullptr, START_FEN, "p", true, 2, 1),
            build_training_tree(user, nullptr, START_FEN, "P", true, 2, 1));

  // After 1.e4, Black is to move: the Black tree's root level is the
  // player's own, the White tree's is not.
  const std::string after_e4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
  const json black = build_training_tree(user, nullptr, after_e4, "P", false, 1, 1);
  ASSERT_EQ(sans(black), std::vector<std::string>{"e6"});
  EXPECT_EQ(black[0]["is_user"], true);
  const json white = build_training_tree(user, nullptr, after_e4, "P", true, 1, 1);
  ASSERT_EQ(sans(white), (std::vector<std::string>{"e5", "c5"}));
  EXPECT_EQ(white[0]["is_user"], false);
}

TEST(TrainingTree, RankAndShareInTheReference) {
  TreeFixture s;
  const json nodes = build_training_tree(*s.state->db(), s.ref().get(), START_FEN, "P", true, 2, 1);
  ASSERT_EQ(sans(nodes), (std::vector<std::string>{"e4", "d4"}));
  // e4 is the second of d4 5, e4 3, c4 2.
  EXPECT_EQ(nodes[0]["ref_rank"], 2);
  EXPECT_DOUBLE_EQ(nodes[0]["ref_share"].get<double>(), 30.0);
  EXPECT_EQ(nodes[1]["ref_rank"], 1);
  EXPECT_DOUBLE_EQ(nodes[1]["ref_share"].get<double>(), 50.0);
  // After 1.e4 the reference saw only e5: c5 has no rank.
  const json& replies = nodes[0]["children"];
  ASSERT_EQ(sans(replies), (std::vector<std::string>{"e5", "c5"}));
  EXPECT_EQ(replies[0]["ref_rank"], 1);
  EXPECT_DOUBLE_EQ(replies[0]["ref_share"].get<double>(), 100.0);
  EXPECT_EQ(replies[1]["ref_rank"], nullptr);
  EXPECT_EQ(replies[1]["ref_share"], nullptr);
}

TEST(TrainingTreeRoute, AnswersBothColoursWithTheRequestsLimits) {
  TreeFixture s;
  ::testing::internal::CaptureStdout();
  const json answer = s.tree({{"db", "chess"}, {"username", "P"}, {"ref_db", "ref"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("training tree for P in chess\n"), std::string::npos) << out;

  // Defaults: depth 2, min_count 1, the start position; White built as
  // the builder builds it.
  EXPECT_EQ(answer["white"]["fen"], std::string(START_FEN));
  EXPECT_EQ(answer["black"]["fen"], std::string(START_FEN));
  EXPECT_EQ(answer["white"]["children"],
            build_training_tree(*s.state->db(), s.ref().get(), START_FEN, "P", true, 2, 1));
  EXPECT_EQ(answer["black"]["children"],
            build_training_tree(*s.state->db(), s.ref().get(), START_FEN, "P", false, 2, 1));
  EXPECT_EQ(answer["white"]["children"][0]["ref_rank"], 2);

  // A reference that cannot be had: no ranks, still an answer.
  const json unranked = s.tree({{"db", "chess"}, {"username", "P"}, {"ref_db", "nope"}});
  EXPECT_EQ(unranked["white"]["children"][0]["ref_rank"], nullptr);
  EXPECT_EQ(unranked["white"]["children"][0]["count"], 3);

  // min_count above every count, and one beyond 32 bits (taken as the
  // largest count): nothing passes.
  for (const char* min : {"4", "1099511627776"}) {
    const json none = s.tree(json::parse(std::string(R"({"db":"chess","username":"P","min_count":)") + min + "}"));
    EXPECT_EQ(none["white"]["children"], json::array()) << min;
  }

  // An unreadable start position answers with it and empty trees.
  const json odd = s.tree({{"db", "chess"}, {"username", "P"}, {"fen", "x"}});
  EXPECT_EQ(odd, json::parse(R"({"black":{"children":[],"fen":"x"},"white":{"children":[],"fen":"x"}})"));
}

TEST(TrainingTreeRoute, DepthIsCappedAtEightAndMalformedDepthsMeanTwo) {
  StateFixture s;
  // One long game of P's: 12 plies.
  import_into(*s.state->db(), game("P", "Q", "1-0", "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 4. Ba4 Nf6 5. O-O Be7 6. Re1 b5"));
  // Bodies as the page sends them: JSON text.
  struct Case {
    std::string depth;  // empty: no field
    int levels;
  };
  const Case cases[] = {{"", 2},   {"0", 0},   {"5", 5},    {"8", 8},    {"20", 8},
                        {"300", 8}, {"-1", 2}, {"2.5", 2}, {"\"4\"", 2}, {"null", 2}};
  for (const Case& c : cases) {
    const std::string extra = c.depth.empty() ? "" : R"(,"depth":)" + c.depth;
    const json answer = s.ok("POST", "/api/training/tree", json::parse(R"({"db":"chess","username":"P")" + extra + "}"));
    EXPECT_EQ(depth_of(answer["white"]["children"]), c.levels) << c.depth;
    EXPECT_EQ(answer["black"]["children"], json::array()) << c.depth;
  }
}

TEST(TrainingTreeRoute, Refusals) {
  StateFixture s;
  struct Case {
    std::optional<json> body;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "veld ontbreekt: db"},
      {json{{"username", "P"}}, "veld ontbreekt: db"},
      {json{{"db", "chess"}}, "veld ontbreekt: username"},
      {json{{"db", 3}, {"username", "P"}}, "veld ontbreekt: db"},
      {json{{"db", "chess"}, {"username", nullptr}}, "veld ontbreekt: username"},
      {json{{"db", "missing"}, {"username", "P"}}, "database bestaat niet"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.failure("POST", "/api/training/tree", c.body), c.error) << (c.body ? c.body->dump() : "no body");
  }
  // Asking for a database that does not exist created none.
  EXPECT_FALSE(std::filesystem::exists(s.collections / "missing.zelk"));
}

}  // namespace
}  // namespace server
