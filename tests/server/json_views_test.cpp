#include "server/json_views.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "pgn/game_reader.h"
#include "pgn_fixtures.h"
#include "rules/san.h"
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

  json view(uint32_t id) {
    auto v = game_to_json(*db, id);
    EXPECT_TRUE(v) << v.error().to_string();
    EXPECT_TRUE(v && *v) << "no game " << id;
    return v && *v ? **v : json();
  }

  store::testing::TempDir dir;
  std::shared_ptr<store::Db> db;
};

// A stored game reads back exactly as the preview shows the PGN it came
// from: same header, same plies, same tree.
TEST_F(GameViewTest, StoredGamesMatchThePreviewOfTheirPgn) {
  write_file(dir.file("f.pgn"), kFixturePgn);
  json preview = preview_pgn_file(dir.file("f.pgn"), 10).value();
  ASSERT_EQ(preview["games"].size(), 4u);
  for (uint32_t id = 0; id < 4; ++id) EXPECT_EQ(view(id), preview["games"][id]) << id;

  EXPECT_EQ(view(0)["meta"].dump(),
            R"({"belo":2400,"black":"Beta","date":"2021.03.04","eco":"A00","event":"Annotated",)"
            R"("opening":"Header opening","result":"1-0","round":"2","site":"Here","welo":2500,"white":"Alpha"})");
  EXPECT_EQ(view(0)["tree"]["root"][0]["comment"], "best by test");
  EXPECT_EQ(view(1)["tree"], nullptr);
  EXPECT_EQ(view(2)["plies"].size(), 4u);
  EXPECT_EQ(view(3)["plies"], json::array());

  auto unknown = game_to_json(*db, 99);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(GameViewTest, ClassificationReplacesTheHeadersOpening) {
  ASSERT_TRUE(store::reclassify_openings(*db, {}));
  auto classified = db->classified_opening(0).value();
  ASSERT_TRUE(classified);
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
  EXPECT_DOUBLE_EQ(answer["moves"][0]["share"].get<double>(), 200.0 / 3.0);
  EXPECT_EQ(answer["moves"][0]["white"], 50.0);  // 1-0 and "*"
  EXPECT_EQ(answer["moves"][1]["black"], 100.0);
}

// Counts of a game tree or of its view: variations, moves, comments.
struct TreeCounts {
  std::size_t variations = 0, moves = 0, comments = 0;
  bool operator==(const TreeCounts&) const = default;
};

void count_line(const core::Line& line, TreeCounts& c) {
  for (const core::Node& n : line) {
    ++c.moves;
    c.comments += n.comment.has_value();
    c.variations += n.variations.size();
    for (const core::Line& v : n.variations) count_line(v, c);
  }
}

void count_view_line(const json& line, TreeCounts& c) {
  for (const json& n : line) {
    ++c.moves;
    c.comments += n.contains("comment");
    if (!n.contains("variations")) continue;
    c.variations += n["variations"].size();
    for (const json& v : n["variations"]) count_view_line(v, c);
  }
}

// The movetext of one variation of random legal moves from `pos`, with
// comments, glyphs and, while `left` allows, variations of its own nested
// inside; `left` counts the variations still to write.
std::string annotated_line(std::mt19937_64& rng, rules::Chess pos, int ply, int depth, std::size_t& left) {
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  static const char* const kComments[] = {"the main idea", "with a strong attack",
                                          "White keeps a small edge thanks to the bishop pair", "unclear",
                                          "a novelty at the time"};
  std::string out;
  const int length = std::uniform_int_distribution<int>(2, 8)(rng);
  for (int i = 0; i < length; ++i, ++ply) {
    rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    const rules::Move m = legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)];
    if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
    else if (i == 0) out += fmt::format("{}... ", ply / 2 + 1);
    out += rules::move_to_san(pos, m);
    if (chance(20)) out += fmt::format(" ${}", std::uniform_int_distribution<int>(1, 19)(rng));
    if (chance(25)) out += fmt::format(" {{{}}}", kComments[std::uniform_int_distribution<int>(0, 4)(rng)]);
    out += " ";
    if (depth < 4 && left > 0 && chance(15)) {
      --left;
      out += "(" + annotated_line(rng, pos, ply, depth + 1, left) + ") ";
    }
    pos = pos.apply_raw(m);
  }
  return out;
}

// A deeply annotated game as an annotator or an opening survey writes it:
// a main line of 80 half-moves, and `variations` variations of legal moves
// spread over it, nested up to five deep, with comments and glyphs.
std::string annotated_game(std::size_t variations) {
  std::mt19937_64 rng(64);
  std::string out = "[Event \"Survey\"]\n[White \"Annotated\"]\n[Black \"Game\"]\n[Result \"*\"]\n\n{A survey of the line.} ";
  rules::Chess pos;
  std::size_t left = variations;
  bool black_numbered = false;  // Black's move follows variations: "12... Nf6"
  for (int ply = 0; ply < 80; ++ply) {
    rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    const rules::Move m = legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)];
    if (ply % 2 == 0) out += fmt::format("{}. ", ply / 2 + 1);
    else if (black_numbered) out += fmt::format("{}... ", ply / 2 + 1);
    out += rules::move_to_san(pos, m) + " {played} ";
    black_numbered = false;
    for (int k = 0; k < 30 && left > 0; ++k) {
      --left;
      out += "(" + annotated_line(rng, pos, ply, 1, left) + ") ";
      black_numbered = true;
    }
    pos = pos.apply_raw(m);
  }
  EXPECT_EQ(left, 0u) << "the main line is too short for the variations";
  return out + "*\n";
}

// A game's tree is bounded however much its file holds: a small gzip file
// of one move followed by the same variation over and over imports as one
// game counted as truncated, whose stored tree and view stay small.
TEST(GameViewBounds, AVariationRepeatedWithoutEndStaysSmall) {
  store::testing::TempDir dir;
  std::string text = "[Event \"Flood\"]\n\n1. e4 ";
  for (int i = 0; i < 2'000'000; ++i) text += "(1. d4 d5) ";
  write_gz(dir.file("flood.pgn.gz"), {text + "*\n"});
  text = {};
  EXPECT_LT(fs::file_size(dir.file("flood.pgn.gz")), 64u << 10);

  auto db = store::testing::open_db(dir.file("games.zelk"));
  auto source = open_pgn(dir.file("flood.pgn.gz")).value();
  const store::ImportStats stats = db->import_batched(*source, 50'000, nullptr).value();
  EXPECT_EQ(stats.games, 1u);
  EXPECT_EQ(stats.truncated_games, 1u);

  const core::GameTree tree = db->game_tree(0).value().value();
  TreeCounts stored;
  count_line(tree.root, stored);
  EXPECT_EQ(stored, (TreeCounts{core::kMaxTreeVariations, 1 + 2 * core::kMaxTreeVariations, 0}));
  EXPECT_LT(core::encode_game_tree(tree).size(), 1u << 20);

  const json view = game_to_json(*db, 0).value().value();
  EXPECT_LT(view.dump().size(), 1u << 20);
  EXPECT_EQ(view["plies"].size(), 1u);
  TreeCounts shown;
  count_view_line(view["tree"]["root"], shown);
  EXPECT_EQ(shown, stored);
}

// A real annotated game, however heavily annotated, is far from the bounds
// and is stored and shown whole.
TEST(GameViewBounds, AHeavilyAnnotatedGameImportsWhole) {
  const std::string text = annotated_game(3'000);
  pgn::MemorySource source(text);
  pgn::GameReader reader(source);
  const pgn::ParsedGame parsed = reader.next_game().value().value();
  EXPECT_FALSE(parsed.cut);
  ASSERT_TRUE(parsed.tree);
  TreeCounts written;
  count_line(parsed.tree->root, written);
  EXPECT_EQ(written.variations, 3'000u);
  EXPECT_GT(written.comments, 1'000u);
  EXPECT_GT(core::variation_depth(parsed.tree->root), 3);

  store::testing::TempDir dir;
  auto db = store::testing::open_db(dir.file("games.zelk"));
  const store::ImportStats stats = store::testing::import_text(*db, text);
  EXPECT_EQ(stats.games, 1u);
  EXPECT_EQ(stats.truncated_games, 0u);
  EXPECT_EQ(db->game_tree(0).value(), parsed.tree);

  // Every move is legal, so the view shows all of it.
  const json view = game_to_json(*db, 0).value().value();
  TreeCounts shown;
  count_view_line(view["tree"]["root"], shown);
  EXPECT_EQ(shown, written);
  EXPECT_EQ(view["tree"]["prelude"], "A survey of the line.");
}

store::MoveStat row(std::string san, uint32_t count, uint32_t white, uint32_t draw, uint32_t black) {
  return {.uci = "u-" + san, .san = san, .fen = "f-" + san, .count = count, .white = white, .draw = draw,
          .black = black, .avg_rating = 2000, .avg_white_rating = 2010, .avg_black_rating = 1990};
}

TEST(BuildExploreJson, SharesAndResultPercentages) {
  EXPECT_EQ(build_explore_json({}).dump(), R"({"moves":[],"total":0})");

  json two = build_explore_json({row("e4", 3, 1, 1, 1), row("d4", 1, 0, 0, 1)});
  EXPECT_EQ(two["total"], 4);
  EXPECT_EQ(two["moves"][0]["share"], 75.0);
  EXPECT_EQ(two["moves"][1]["share"], 25.0);
  EXPECT_EQ(two["moves"][1]["san"], "d4");  // the rows' order is kept

  json one = build_explore_json({row("c4", 4, 2, 1, 1)});
  EXPECT_EQ(one.dump(),
            R"({"moves":[{"black":25.0,"black_rating":1990,"count":4,"draw":25.0,"fen":"f-c4","rating":2000,)"
            R"("san":"c4","share":100.0,"uci":"u-c4","white":50.0,"white_rating":2010}],"total":4})");

  // Zero divisors give 0.0, never NaN.
  json zero = build_explore_json({row("a3", 0, 0, 0, 0)});
  EXPECT_EQ(zero["moves"][0]["share"], 0.0);
  EXPECT_EQ(zero["moves"][0]["white"], 0.0);
  EXPECT_EQ(zero["moves"][0]["draw"], 0.0);
}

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
