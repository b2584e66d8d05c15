#include "pgn/game_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pgn/read_games.h"

namespace pgn {
namespace {

using core::GameTree;
using core::Line;
using core::Node;

using testing::read_all;

ParsedGame read_one(std::string_view text) {
  auto games = read_all(text);
  EXPECT_EQ(games.size(), 1u) << text;
  return games.empty() ? ParsedGame{} : std::move(games[0]);
}

std::vector<std::string> san_texts(const ParsedGame& g) {
  std::vector<std::string> out;
  for (const auto& s : g.sans) out.push_back(s.text());
  return out;
}

Node leaf(std::string san) { return Node{std::move(san), {}, {}, {}}; }

TEST(GameBuilder, PlainGameHasNoTree) {
  ParsedGame g = read_one("[White \"A\"]\n[Black \"B\"]\n[Result \"1-0\"]\n\n1. e4 e5 2. Nf3 1-0");
  EXPECT_EQ(san_texts(g), (std::vector<std::string>{"e4", "e5", "Nf3"}));
  EXPECT_FALSE(g.tree.has_value());
  EXPECT_EQ(g.meta.white, "A");
  EXPECT_EQ(g.meta.result, "1-0");
}

TEST(GameBuilder, AnnotatedGame) {
  ParsedGame g = read_one("1. e4 {best} e5 (1... c5 $1) 2. Nf3 1-0");
  EXPECT_EQ(san_texts(g), (std::vector<std::string>{"e4", "e5", "Nf3"}));
  ASSERT_TRUE(g.tree.has_value());
  Node e4 = leaf("e4");
  e4.comment = "best";
  Node c5 = leaf("c5");
  c5.nags = {1};
  Node e5 = leaf("e5");
  e5.variations = {Line{c5}};
  EXPECT_EQ(*g.tree, (GameTree{std::nullopt, {e4, e5, leaf("Nf3")}}));
}

TEST(GameBuilder, CommentPlacement) {
  ParsedGame g = read_one("{intro} 1. e4 {one} {two} e5 ({lead} 1... c5 {after}) ({lost}) *");
  ASSERT_TRUE(g.tree.has_value());
  EXPECT_EQ(g.tree->prelude, "intro");
  EXPECT_EQ(g.tree->root[0].comment, "one two");
  ASSERT_EQ(g.tree->root[1].variations.size(), 2u);
  EXPECT_EQ(g.tree->root[1].variations[0][0].comment, "lead after");
  EXPECT_TRUE(g.tree->root[1].variations[1].empty());

  // A prelude alone keeps the tree.
  EXPECT_TRUE(read_one("{only a prelude} 1. d4 *").tree.has_value());
}

TEST(GameBuilder, DroppedAnnotations) {
  // A glyph before any move creates the builder but attaches to nothing.
  EXPECT_FALSE(read_one("$1 1. e4 e5 *").tree.has_value());
  // A variation before the first move is dropped with its moves; an
  // unmatched ")" is ignored; unclosed variations are dropped.
  ParsedGame g = read_one("(1. d4 d5) 1. e4 ) e5 $2 (1... c5 (1... e6 *");
  EXPECT_EQ(san_texts(g), (std::vector<std::string>{"e4", "e5"}));
  ASSERT_TRUE(g.tree.has_value());
  Node e5 = leaf("e5");
  e5.nags = {2};
  EXPECT_EQ(g.tree->root, (Line{leaf("e4"), e5}));
  // An empty variation keeps the tree.
  ParsedGame empty = read_one("1. e4 () *");
  ASSERT_TRUE(empty.tree.has_value());
  EXPECT_EQ(empty.tree->root[0].variations, std::vector<Line>{Line{}});
}

TEST(GameBuilder, NonAsciiWhiteSpaceToken) {
  // U+3000 alone: no SAN on the fast path, but a node once the tree exists.
  ParsedGame g = read_one("e4 \xe3\x80\x80 {c} \xe3\x80\x80 *");
  EXPECT_EQ(san_texts(g), std::vector<std::string>{"e4"});
  ASSERT_TRUE(g.tree.has_value());
  EXPECT_EQ(g.tree->root.size(), 2u);
  EXPECT_EQ(g.tree->root[1].san, "\xe3\x80\x80");
}

TEST(GameBuilder, Header) {
  ParsedGame g = read_one(
      "[white \"ignored\"]\n[ECO \"B01\"]\n[eco \"X\"]\n[WhiteElo \"2700\"]\n[WhiteElo \"?\"]\n"
      "[BlackElo \"+2650\"]\n[Site \"first\"]\n[Site \"second\"]\n[Opening \"Scandi\"]\n*");
  EXPECT_EQ(g.meta.white, "");
  EXPECT_EQ(g.meta.eco, "B01");
  EXPECT_EQ(g.meta.white_elo, 0);
  EXPECT_EQ(g.meta.black_elo, 2650);
  EXPECT_EQ(g.meta.site, "second");
  EXPECT_EQ(g.meta.opening, "Scandi");
}

TEST(GameBuilder, Ratings) {
  struct Case {
    const char* value;
    uint16_t rating;
  };
  const Case cases[] = {{"2700", 2700}, {"+12", 12}, {"65535", 65535}, {"65536", 0}, {"", 0},  {"?", 0},
                        {"+", 0},       {"-5", 0},   {"2700 ", 0},      {" 2700", 0}, {"27a", 0}, {"99999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(parse_rating(c.value), c.rating) << c.value;
}

TEST(GameBuilder, DeepNestingIsCapped) {
  // A hundred thousand nested variations must neither crash nor build a
  // tree deeper than the bound; the levels beyond it are dropped with their
  // moves while the shallower ones survive, and the game, holding less
  // than its text, counts as cut. Up to the bound nothing is lost.
  struct Case {
    int depth;
    int kept;
    bool cut;
  } cases[] = {{core::kMaxVariationDepth, core::kMaxVariationDepth, false},
               {core::kMaxVariationDepth + 1, core::kMaxVariationDepth, true},
               {100'000, core::kMaxVariationDepth, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string text = "1. e4 e5 ";
    text.reserve(c.depth * 8 + 64);
    for (int i = 0; i < c.depth; ++i) text += "( d5 ";
    for (int i = 0; i < c.depth; ++i) text += ") ";
    text += "2. Nf3 *";
    ParsedGame g = read_one(text);
    EXPECT_EQ(san_texts(g), (std::vector<std::string>{"e4", "e5", "Nf3"}));
    ASSERT_TRUE(g.tree.has_value());
    EXPECT_EQ(core::variation_depth(g.tree->root), c.kept);
    EXPECT_EQ(g.tree->root.size(), 3u);
    EXPECT_EQ(g.cut, c.cut);
  }
}

// `n` copies of `text`.
std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

std::size_t moves_in(const std::vector<Line>& lines) {
  std::size_t n = 0;
  for (const Line& line : lines) n += line.size();
  return n;
}

// A game keeps every variation, comment and NAG of its text, however many:
// thousands of variations, and variations of tens of thousands of moves.
TEST(GameBuilder, LargeTreesAreKeptWhole) {
  struct Case {
    const char* what;
    std::string after_e4;  // variations of 1. e4
    std::size_t variations;
    std::size_t moves;
  } cases[] = {
      {"many variations", repeat("(1. d4 d5) ", 6'000), 6'000, 12'000},
      {"a long variation", "(" + repeat("Nf3 Ng1 ", 30'000) + ") ", 1, 60'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedGame g = read_one("1. e4 " + c.after_e4 + "{after} e5 $1 (1... c5) 2. Nf3 {end} *");
    EXPECT_FALSE(g.cut);
    EXPECT_EQ(san_texts(g), (std::vector<std::string>{"e4", "e5", "Nf3"}));
    ASSERT_TRUE(g.tree.has_value());
    const Line& root = g.tree->root;
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root[0].variations.size(), c.variations);
    EXPECT_EQ(moves_in(root[0].variations), c.moves);
    EXPECT_EQ(root[0].comment, "after");
    EXPECT_EQ(root[1].nags, std::vector<uint8_t>{1});
    EXPECT_EQ(root[1].variations.size(), 1u);
    EXPECT_EQ(root[2].comment, "end");
  }
}

TEST(GameReader, SeveralGames) {
  auto games = read_all("[Event \"1\"]\n1. e4 1-0\n\n[Event \"2\"]\n1. d4 d5 0-1\n\n[Event \"3\"]\n1. c4\n");
  ASSERT_EQ(games.size(), 3u);
  EXPECT_EQ(games[2].meta.event, "3");
  EXPECT_EQ(san_texts(games[1]), (std::vector<std::string>{"d4", "d5"}));
}

}  // namespace
}  // namespace pgn

namespace pgn {
namespace {

// A file as real tools write it: BOM, CRLF line ends, an escape line, a
// Windows-1252 name, nested variations with comments and NAGs, a clock
// comment, and a last game without a result token.
TEST(GameReader, RealWorldFile) {
  const std::string text =
      "\xEF\xBB\xBF[Event \"Wijk aan Zee\"]\r\n[Site \"?\"]\r\n[Date \"2023.01.14\"]\r\n[Round \"1\"]\r\n"
      "[White \"G\xf6ran, J\xfcrgen\"]\r\n[Black \"Smith, John\"]\r\n[Result \"1/2-1/2\"]\r\n[WhiteElo \"2611\"]\r\n"
      "[BlackElo \"\"]\r\n[ECO \"B90\"]\r\n[Opening \"Sicilian: Najdorf\"]\r\n\r\n"
      "1. e4 {[%clk 1:30:00]} c5 2. Nf3 d6 3. d4 cxd4 4. Nxd4 Nf6 5. Nc3 a6 6. Be3 (6. Bg5 e6 7. f4 Qb6!?\r\n"
      "(7... Be7 8. Qf3 Qc7 9. O-O-O Nbd7) 8. Qd2 Qxb2 $3) 6... e5 7. Nb3 Be6 8. f3 {A Najdorf tabiya.} 8... Be7\r\n"
      "9. Qd2 O-O 10. O-O-O Nbd7 11. g4 b5 12. g5 b4 13. Ne2 Ne8 14. f4 a5 15. f5 a4 16. Nbd4 exd4 17. Nxd4 b3\r\n"
      "18. Kb1 bxc2+ 19. Nxc2 Bb3 20. axb3 axb3 21. Na3 Ra6 1/2-1/2\r\n"
      "%Exported by a tool that writes escape lines\r\n\r\n"
      "[Event \"Blitz\"]\r\n[White \"A\"]\r\n[Black \"B\"]\r\n\r\n1. d4 d5 2. c4 e6 3. Nc3 Nf6 4. Bg5 Be7\r\n";
  auto games = read_all(text);
  ASSERT_EQ(games.size(), 2u);
  const ParsedGame& najdorf = games[0];
  EXPECT_EQ(najdorf.meta.event, "Wijk aan Zee");
  EXPECT_EQ(najdorf.meta.white, "G\xc3\xb6ran, J\xc3\xbcrgen");
  EXPECT_EQ(najdorf.meta.white_elo, 2611);
  EXPECT_EQ(najdorf.meta.black_elo, 0);
  EXPECT_EQ(najdorf.meta.opening, "Sicilian: Najdorf");
  EXPECT_EQ(najdorf.sans.size(), 42u);
  ASSERT_TRUE(najdorf.tree.has_value());
  EXPECT_EQ(najdorf.tree->root[0].comment, "[%clk 1:30:00]");
  const Node& be3 = najdorf.tree->root[10];
  EXPECT_EQ(be3.san, "Be3");
  ASSERT_EQ(be3.variations.size(), 1u);
  EXPECT_EQ(be3.variations[0][3].san, "Qb6");
  EXPECT_EQ(be3.variations[0][3].variations[0][0].san, "Be7");
  EXPECT_EQ(be3.variations[0][5].nags, std::vector<uint8_t>{3});
  EXPECT_EQ(najdorf.tree->root[14].comment, "A Najdorf tabiya.");

  const ParsedGame& blitz = games[1];
  EXPECT_EQ(blitz.meta.result, "");
  EXPECT_EQ(blitz.sans.size(), 8u);
  EXPECT_FALSE(blitz.tree.has_value());
}

}  // namespace
}  // namespace pgn
