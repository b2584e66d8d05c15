// The recognised game: its review, PGN and JSON, and the command body that
// rebuilds it from the page's corrected readings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pgn/game_reader.h"
#include "recognize/game_json.h"
#include "recognize/scoresheet.h"
#include "rules/moves.h"

namespace recognize {
namespace {

using nlohmann::json;
using scoresheet::Game;
using scoresheet::Headers;

const std::string kTags =
    "[Event \"?\"]\n[Site \"?\"]\n[Date \"????.??.??\"]\n[Round \"?\"]\n[White \"?\"]\n[Black \"?\"]\n";

// The command's answer text for plies given as [move_number, side, read].
std::string revalidate_text(const json& plies) {
  auto r = revalidate_scoresheet(json{{"plies", plies}}.dump());
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : std::string();
}

// The same answer read back. The text is compact with every object's keys
// in ascending order, which is exactly how nlohmann writes its documents
// back, so a differing dump shows a key out of order or a stray byte.
json revalidate(const json& plies) {
  const std::string text = revalidate_text(plies);
  const json answer = json::parse(text);
  EXPECT_EQ(answer.dump(), text);
  return answer;
}

// White's and Black's plies in turn from move 1, null for an empty cell.
json in_turn(const std::vector<std::optional<std::string>>& readings) {
  json plies = json::array();
  for (std::size_t i = 0; i < readings.size(); ++i) {
    json read = readings[i] ? json(*readings[i]) : json(nullptr);
    plies.push_back(json::array({i / 2 + 1, i % 2 == 0 ? "white" : "black", read}));
  }
  return plies;
}

std::string movetext(const json& answer) {
  const std::string pgn = answer["pgn"].get<std::string>();
  const auto at = pgn.find("\n\n");
  EXPECT_NE(at, std::string::npos);
  return pgn.substr(at + 2);
}

TEST(RecognisedGame, EmptySheet) {
  const json a = revalidate(json::array());
  EXPECT_EQ(a["all_legal"], false);
  EXPECT_EQ(a["plies"], json::array());
  EXPECT_EQ(a["review_count"], 0);
  EXPECT_EQ(a["pgn"], kTags + "[Result \"*\"]\n\n*");
}

TEST(RecognisedGame, MovetextAndResults) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> readings;
    std::string movetext;
    bool all_legal;
    int review_count;
  };
  const Case cases[] = {
      {"mate", {"f3", "e5", "g4", "Dh4"}, "1. f3 e5 2. g4 Qh4# 0-1", true, 0},
      {"no outcome", {"e4", "e5"}, "1. e4 e5 *", true, 0},
      {"stalemate",
       {"e3", "a5", "Dh5", "Ta6", "Dxa5", "h5", "h4", "Tah6", "Dxc7", "f6", "Dxd7+", "Kf7", "Dxb7", "Dd3", "Dxb8",
        "Dh7", "Dxc8", "Kg6", "De6"},
       "1. e3 a5 2. Qh5 Ra6 3. Qxa5 h5 4. h4 Rah6 5. Qxc7 f6 6. Qxd7+ Kf7 7. Qxb7 Qd3 8. Qxb8 Qh7 9. Qxc8 Kg6 10. "
       "Qe6 1/2-1/2",
       true, 0},
      {"blank then uncertain",
       {"e4", "e5", "Nf3", std::nullopt, "Bc4"},
       "1. e4 e5 2. Nf3 -- {blank: no move written in this cell} 3. Bc4 {uncertain: position unknown after an "
       "earlier illegal/blank move} *",
       false, 2},
      {"illegal then uncertain",
       {"e4", "e3", "Pf3"},
       "1. e4 e3 {ILLEGAL: no legal pawn move to e3 here (the square is blocked, or no pawn can reach it) \u2014 did "
       "you mean e5?} 2. Nf3 {uncertain: position unknown after an earlier illegal/blank move} *",
       false, 2},
      {"ambiguous is played and reviewed",
       {"d4", "d5", "Pf3", "Pc6", "Pd2", "e5"},
       "1. d4 d5 2. Nf3 Nc6 3. Nbd2 {ambiguous: read also fits Nbd2, Nfd2} e5 *", false, 1},
      {"empty reading", {""}, "1.  {ILLEGAL: could not read \"\" as a chess move} *", false, 1},
      // Dutch letters, and the English capitals too.
      {"piece letters", {"Pf3", "Nf6", "g3", "g6", "Lg2", "Bg7", "O-O", "0-0", "d3", "d6", "Te1", "Re8", "Dd2", "Qd7"},
       "1. Nf3 Nf6 2. g3 g6 3. Bg2 Bg7 4. O-O O-O 5. d3 d6 6. Re1 Re8 7. Qd2 Qd7 *", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json a = revalidate(in_turn(c.readings));
    EXPECT_EQ(movetext(a), c.movetext);
    EXPECT_EQ(a["all_legal"], c.all_legal);
    EXPECT_EQ(a["review_count"], c.review_count);
    EXPECT_EQ(a["plies"].size(), c.readings.size());
  }
}

TEST(RecognisedGame, ResultTagAndLabels) {
  const json mate = revalidate(in_turn({"f3", "e5", "g4", "Qh4"}));
  EXPECT_EQ(mate["pgn"], kTags + "[Result \"0-1\"]\n\n1. f3 e5 2. g4 Qh4# 0-1");
  // A sheet starting with Black's cell: its number gets three dots, and the
  // move is still played as White's first move.
  const json black_first = revalidate(json::array({json::array({1, "black", "e4"}), json::array({2, "white", "e5"})}));
  EXPECT_EQ(movetext(black_first), "1... e4 2. e5 *");
  EXPECT_EQ(black_first["all_legal"], true);
  // A header result stands as given.
  std::vector<CellReading> cells = cells_from_plies(std::vector<PlyRead>{{1, "white", "e4"}});
  Headers h;
  h.result = "1-0";
  const Game g = Game::from_readings(cells, h);
  EXPECT_TRUE(g.to_pgn().ends_with("[Result \"1-0\"]\n\n1. e4 1-0"));
}

TEST(RecognisedGame, JsonShapeAndKeyOrder) {
  const json a = revalidate(json::array({json::array({1, "white", "Pd2"}), json::array({1, "black", nullptr}),
                                         json::array({2, "white", "e4"})}));
  json want = json::parse(R"({
    "all_legal": false,
    "pgn": "",
    "plies": [
      {"move_number": 1, "read": "Nd2", "san": "Nd2", "side": "white",
       "status": {"kind": "illegal", "blocked_by": null,
                  "comment": "illegal knight move to d2: a knight on b1 reaches d2, but your own piece is on d2; a knight on g1 cannot reach d2",
                  "near_misses": [],
                  "origins": [{"from": "b1", "note": "a knight on b1 reaches d2, but your own piece is on d2", "reaches": true},
                              {"from": "g1", "note": "a knight on g1 cannot reach d2", "reaches": false}]}},
      {"move_number": 1, "read": null, "san": null, "side": "black", "status": {"kind": "blank"}},
      {"move_number": 2, "read": "e4", "san": "e4", "side": "white", "status": {"kind": "uncertain"}}
    ],
    "review_count": 3
  })");
  want["pgn"] = kTags +
                "[Result \"*\"]\n\n1. Nd2 {ILLEGAL: illegal knight move to d2: a knight on b1 reaches d2, but your own "
                "piece is on d2; a knight on g1 cannot reach d2} -- {blank: no move written in this cell} 2. e4 "
                "{uncertain: position unknown after an earlier illegal/blank move} *";
  EXPECT_EQ(a, want);
  const json blocked = revalidate(in_turn({"Lc4"}));
  EXPECT_EQ(blocked["plies"][0]["status"]["blocked_by"], "pawn on e2");
  EXPECT_EQ(blocked["plies"][0]["status"]["origins"][1]["reaches"], false);
  // Keys in ascending order in every object.
  const std::string text = revalidate_text(in_turn({"d4", "d5", "Nf3", "Nc6", "Nd2"}));
  EXPECT_NE(text.find(R"({"all_legal":false,"pgn":)"), std::string::npos);
  EXPECT_NE(text.find(R"({"move_number":3,"read":"Nd2","san":"Nbd2","side":"white","status":{"alternatives":["Nbd2","Nfd2"],"kind":"ambiguous"}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("side":"white","status":{"kind":"legal"}})"), std::string::npos);
}

TEST(RevalidateArguments, ReadingRules) {
  // Object and array forms, any side text but "white" is Black, null and
  // absent reads are blank, other keys are ignored.
  auto plies = read_revalidate_args(
      R"({"plies":[{"move_number":1,"side":"white","read":"e4","note":1},[1,"White","e5"],[2,"w",null],)"
      R"({"side":"black","move_number":2},[3,"white"]],"other":true})");
  ASSERT_TRUE(plies.has_value()) << plies.error().text();
  const std::vector<PlyRead> want{{1, "white", "e4"}, {1, "White", "e5"}, {2, "w", std::nullopt},
                                  {2, "black", std::nullopt}, {3, "white", std::nullopt}};
  EXPECT_EQ(*plies, want);
  const std::vector<CellReading> cells = cells_from_plies(*plies);
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[0].side, Side::White);
  EXPECT_EQ(cells[1].side, Side::Black);
  EXPECT_EQ(cells[2].side, Side::Black);
  EXPECT_EQ(cells[0].candidates, (std::vector<Candidate>{{"e4", 1.0f}}));
  EXPECT_TRUE(cells[2].candidates.empty());
  EXPECT_TRUE(cells[3].candidates.empty());

  const std::pair<const char*, const char*> faults[] = {
      {R"({"plies":[{"move_number":1,"side":"white","side":"black","read":"e4"}]})",
       "invalid args `plies` for command `revalidate_scoresheet`: duplicate field `side`"},
      {R"({"plies":[],"plies":[]})", "invalid args `plies` for command `revalidate_scoresheet`: duplicate field `plies`"},
      {R"({"plies":[{"move_number":1,"read":"e4"}]})",
       "invalid args `plies` for command `revalidate_scoresheet`: missing field `side`"},
      {R"({"plies":[{"move_number":1.5,"side":"white"}]})",
       "invalid args `plies` for command `revalidate_scoresheet`: invalid type: floating point `1.5`, expected u32"},
      {R"({"plies":[[1]]})",
       "invalid args `plies` for command `revalidate_scoresheet`: invalid length 1, expected struct PlyRead with 2 elements"},
      {R"({"plies":{"move_number":1}})",
       "invalid args `plies` for command `revalidate_scoresheet`: invalid type: map, expected a sequence"},
      {R"({"plies":[{"move_number":1,"side":"white","read":7}]})",
       "invalid args `plies` for command `revalidate_scoresheet`: invalid type: integer `7`, expected a string or null"},
      {R"({})", "command revalidate_scoresheet missing required key plies"},
      {R"([])", "invalid args `plies` for command `revalidate_scoresheet`: invalid type: sequence, expected a map"},
  };
  for (const auto& [args, message] : faults) {
    SCOPED_TRACE(args);
    auto r = revalidate_scoresheet(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::BadArgument);
    EXPECT_EQ(r.error().text(), message);
  }
  EXPECT_FALSE(revalidate_scoresheet(R"({"plies":[]} trailing)").has_value());
}

// The result comes from replaying the plies' moves; a move that does not
// play there leaves the result open.
TEST(RecognisedGame, ResultReplaysTheMoves) {
  const std::vector<CellReading> cells =
      cells_from_plies(std::vector<PlyRead>{{1, "white", "f3"}, {1, "black", "e5"}, {2, "white", "g4"}, {2, "black", "Qh4"}});
  Game g = Game::from_readings(cells, Headers{});
  EXPECT_EQ(g.result(), "0-1");
  ASSERT_TRUE(g.plies[2].mv.has_value());
  g.plies[2].mv = rules::Move::normal(rules::Square(14), rules::Square(38));  // g2-g5: not a move here
  EXPECT_EQ(g.result(), "*");
  g.plies[2].mv = rules::Move::normal(rules::Square(52), rules::Square(36));  // a black pawn's move, White to play
  EXPECT_EQ(g.result(), "*");
  // Castling and en passant replay like any move.
  const std::vector<CellReading> special = cells_from_plies(std::vector<PlyRead>{
      {1, "white", "e4"}, {1, "black", "Pf6"}, {2, "white", "e5"}, {2, "black", "d5"}, {3, "white", "exd6"},
      {3, "black", "e6"}, {4, "white", "Pf3"}, {4, "black", "Le7"}, {5, "white", "Lc4"}, {5, "black", "O-O"},
      {6, "white", "O-O"}});
  const Game s = Game::from_readings(special, Headers{});
  ASSERT_TRUE(s.is_all_legal());
  ASSERT_EQ(s.moves().size(), 11u);
  EXPECT_TRUE(s.moves()[4].is_en_passant());
  EXPECT_TRUE(s.moves()[9].is_castle());
  EXPECT_EQ(s.result(), "*");
  Game cut = s;
  cut.plies.erase(cut.plies.begin() + 3);  // without d5 the capture en passant is no move
  EXPECT_EQ(cut.result(), "*");
}

// A reading is server or user text: in the PGN it must not end a comment,
// open one, or break the line so that a later reader sees a tag. The JSON
// keeps the reading as read.
TEST(RecognisedGame, ReadingsCannotBreakThePgn) {
  const std::string evil = "e5} {\r\n[White \"Mallory\"]\n1. e4 \t\x01\x7f\u0085\u009f\u00e9 {";
  const json a = revalidate(in_turn({"e4", evil, "Nf3"}));
  const std::string pgn = a["pgn"].get<std::string>();
  const std::string text = movetext(a);
  // No control character of any kind, C1 ones (U+0080..U+009F) included;
  // other characters stay.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    EXPECT_TRUE(c >= 0x20 && c != 0x7f) << i;
    if (c == 0xC2 && i + 1 < text.size()) {
      EXPECT_GT(static_cast<unsigned char>(text[i + 1]), 0x9f) << i;
    }
  }
  EXPECT_NE(text.find("1. e4      \u00e9  {ILLEGAL"), std::string::npos) << text;
  // Braces come only in pairs of our own comments.
  int depth = 0;
  for (char c : text) {
    if (c == '{') {
      EXPECT_EQ(++depth, 1) << text;
    } else if (c == '}') {
      EXPECT_EQ(--depth, 0) << text;
    }
  }
  EXPECT_EQ(depth, 0);
  const std::string read = a["plies"][1]["read"].get<std::string>();
  EXPECT_NE(read.find("}"), std::string::npos);
  EXPECT_NE(read.find("\r\n[WhiRe"), std::string::npos);  // normalized with Dutch letters, not cleaned
  EXPECT_NE(read.find("\t\x01\x7f\u0085\u009f"), std::string::npos);
  EXPECT_EQ(a["plies"][1]["status"]["kind"], "illegal");

  // Our own reader takes the PGN back as one game with the tags we wrote
  // and the three plies' comments.
  pgn::MemorySource source(pgn);
  pgn::GameReader reader(source);
  auto game = reader.next_game();
  ASSERT_TRUE(game.has_value() && game->has_value());
  EXPECT_EQ((*game)->meta.white, "?");
  EXPECT_EQ((*game)->meta.result, "*");
  ASSERT_TRUE((*game)->tree.has_value());
  const auto& line = (*game)->tree->root;
  ASSERT_GE(line.size(), 3u);
  EXPECT_EQ(line.front().san, "e4");
  EXPECT_EQ(line.back().san, "Nf3");
  auto next = reader.next_game();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
}

}  // namespace
}  // namespace recognize
