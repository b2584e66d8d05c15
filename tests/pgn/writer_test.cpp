// The PGN text of a game: its exact form (header, move numbers, NAGs,
// comments, variations, wrapping), and a round trip through this module's
// reader that gives back the same header and the same tree.
#include "pgn/writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/resolved_tree.h"
#include "pgn/read_games.h"

namespace pgn {
namespace {

using core::ResolvedLine;
using core::ResolvedNode;
using core::ResolvedTree;

// Takes the NAGs before the comment, while ResolvedNode holds them the other way round. What is
// left out defaults to none, so node("e4") is a bare move.
ResolvedNode node(std::string san, std::vector<uint8_t> nags = {}, std::optional<std::string> comment = {},
                  std::vector<ResolvedLine> variations = {}) {
  return ResolvedNode{std::move(san), "", std::move(comment), std::move(nags), std::move(variations)};
}

using testing::read_all;

// The tree a game shows: its annotated tree replayed, or its bare moves.
ResolvedTree shown(const ParsedGame& g) {
  // A game read without a tree still has its SANs; they become a tree with no prelude, NAGs,
  // comments or variations, so callers compare one type in both cases.
  if (g.tree) return core::resolve_tree(*g.tree);
  ResolvedTree t;
  for (const rules::San& s : g.sans) t.root.push_back(node(s.text()));
  return t;
}

// Without the FENs, which the writer does not read.
ResolvedLine moves_only(ResolvedLine line) {
  // The line is taken by value, so a caller's tree keeps its FENs. Each variation is moved out,
  // cleared down to its deepest level and put back.
  for (ResolvedNode& n : line) {
    n.fen.clear();
    for (ResolvedLine& v : n.variations) v = moves_only(std::move(v));
  }
  return line;
}

TEST(PgnWriter, TheHeaderAndTheMovetextAsWritten) {
  // black_elo stays unset, and the expected text has no BlackElo line: unlike the seven standard
  // tags, which get a placeholder, it is left out when it has no value.
  core::GameMeta full;
  full.event = "Open \"Zwolle\"";
  full.site = "C:\\toernooi";
  full.date = "2025.05.01";
  full.round = "3";
  full.white = "Bakker, Kees";
  full.black = "Smit";
  full.result = "0-1";
  full.white_elo = 2210;
  full.eco = "C60";
  full.opening = "Spaans";
  core::GameMeta bare;
  bare.result = "+";  // no result a game can end with

  struct Case {
    const char* what;
    core::GameMeta meta;
    ResolvedTree tree;
    std::string text;
  };
  // In the second case the comment after e4 interrupts the move pair, so Black's reply is written
  // "1... e5"; Nc6 follows 2. Nf3 with just a NAG between them and gets no number. A variation is
  // printed after the move it replaces, starting from that move's number, hence "(1... c5" after
  // e5 and "(1... e6" nested after c5. The inner braces of "beste {zet}" are gone, as the first
  // "}" would end the comment. The first movetext line is exactly 79 columns long, so $2 moves to
  // the next line. The unusable result "+" becomes "*" in both the tag and the ending.
  const Case cases[] = {
      {"every tag, escaped; no moves", full, {},
       "[Event \"Open \\\"Zwolle\\\"\"]\n[Site \"C:\\\\toernooi\"]\n[Date \"2025.05.01\"]\n[Round \"3\"]\n"
       "[White \"Bakker, Kees\"]\n[Black \"Smit\"]\n[Result \"0-1\"]\n[WhiteElo \"2210\"]\n[ECO \"C60\"]\n"
       "[Opening \"Spaans\"]\n\n0-1\n"},
      {"the seven tags of an empty header; Black's number only where a move does not follow White's",
       bare,
       {"voor", {node("e4", {}, "beste {zet}"), node("e5", {1, 14},  std::nullopt,
                                                    {{node("c5", {}, std::nullopt, {{node("e6"), node("d4")}}), node("Nf3")}}),
                 node("Nf3", {2}), node("Nc6")}},
       "[Event \"?\"]\n[Site \"?\"]\n[Date \"????.??.??\"]\n[Round \"?\"]\n[White \"?\"]\n[Black \"?\"]\n"
       "[Result \"*\"]\n\n{voor} 1. e4 {beste zet} 1... e5 $1 $14 (1... c5 (1... e6 2. d4) 2. Nf3) 2. Nf3\n$2 Nc6 *\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_game(c.meta, c.tree), c.text) << c.what;
}

TEST(PgnWriter, LongMovetextBreaksBetweenTokensBefore80Columns) {
  ResolvedTree tree;
  // 30 rounds of four half-moves make 120, which is why the last pair is numbered 60.
  for (int i = 0; i < 30; ++i)
    for (const char* san : {"Nf3", "Nf6", "Ng1", "Ng8"}) tree.root.push_back(node(san));
  // Index 5 is Black's third move. The text before the comment takes 32 columns and the comment
  // with its braces 63, so kept whole it cannot fit on the first line: 32 + 1 + 63 = 96.
  tree.root[5].comment = "een lange opmerking die als geheel op haar regel blijft staan";
  const std::string text = write_game(core::GameMeta{}, tree);
  // The first blank line ends the header; the + 2 steps over both newlines.
  const std::string movetext = text.substr(text.find("\n\n") + 2);
  std::istringstream lines(movetext);
  std::string line, joined;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_FALSE(line.empty());
    EXPECT_NE(line.front(), ' ');
    EXPECT_NE(line.back(), ' ');
    // Lines are rejoined with one space, so the checks below do not depend on where the breaks
    // fell.
    joined += (joined.empty() ? "" : " ") + line;
  }
  EXPECT_GT(count, 10);
  EXPECT_TRUE(joined.starts_with("1. Nf3 Nf6 2. Ng1 Ng8 3. Nf3 Nf6 {een lange opmerking die als geheel op haar regel blijft "
                                 "staan} 4. Ng1 Ng8"))
      << joined;
  EXPECT_TRUE(joined.ends_with("60. Ng1 Ng8 *")) << joined;
}

TEST(PgnWriter, WhatItWritesReadsBackAsTheSameGame) {
  // The first game has a prelude, comments with embedded commands, NAGs and nested variations; the
  // other two are bare moves, so both branches of shown are used. The last is long enough to be
  // wrapped.
  const std::string pgn =
      "[Event \"Open \\\"Zwolle\\\"\"]\n[Site \"C:\\\\schaak\"]\n[Date \"2025.05.01\"]\n[Round \"3\"]\n"
      "[White \"Bakker, Kees\"]\n[Black \"<b>Smit</b>\"]\n[Result \"0-1\"]\n[WhiteElo \"2210\"]\n[BlackElo \"2150\"]\n"
      "[ECO \"C60\"]\n[Opening \"Spaans\"]\n\n"
      "{Een voorwoord} 1. e4 {[%clk 1:02:03] Koningspion} e5 {[%clk 1:01:50]} 2. Nf3 {[%eval 0.25,18]} Nc6 "
      "3. Bb5 $1 a6 $6 (3... Nf6 4. O-O (4. d3 Bc5) 4... Nxe4) 4. Ba4 Nf6 {[%eval #-3,22] einde} 0-1\n\n"
      "[Event \"Kort\"]\n[Site \"?\"]\n[Date \"2025.05.02\"]\n[Round \"1\"]\n[White \"Visser\"]\n[Black \"Mulder\"]\n"
      "[Result \"*\"]\n\n1. d4 d5 2. c4 *\n\n"
      "[Event \"Lang\"]\n[Site \"?\"]\n[Date \"2025.05.03\"]\n[Round \"1\"]\n[White \"A\"]\n[Black \"B\"]\n"
      "[Result \"1/2-1/2\"]\n\n1. Nf3 Nf6 2. Ng1 Ng8 3. Nf3 Nf6 4. Ng1 Ng8 5. Nf3 Nf6 6. Ng1 Ng8 7. Nf3 Nf6 8. Ng1 Ng8 "
      "9. Nf3 Nf6 10. Ng1 Ng8 11. Nf3 Nf6 12. Ng1 Ng8 13. Nf3 Nf6 14. Ng1 Ng8 1/2-1/2\n";
  const std::vector<ParsedGame> games = read_all(pgn);
  ASSERT_EQ(games.size(), 3u);
  for (const ParsedGame& g : games) {
    // Headers and trees are compared rather than texts, as line breaks and spacing may differ from
    // the input.
    const std::string written = write_game(g.meta, shown(g));
    const std::vector<ParsedGame> again = read_all(written);
    // A lost result token or a stray one would make the reader find a different number of games.
    ASSERT_EQ(again.size(), 1u) << written;
    EXPECT_EQ(again[0].meta, g.meta) << written;
    // shown hides which form a game had, so that is compared separately: a bare game must not come
    // back with a tree, nor an annotated one without.
    EXPECT_EQ(again[0].tree.has_value(), g.tree.has_value()) << written;
    const ResolvedTree before = shown(g), after = shown(again[0]);
    EXPECT_EQ(after.prelude, before.prelude) << written;
    EXPECT_EQ(moves_only(after.root), moves_only(before.root)) << written;
  }
}

}  // namespace
}  // namespace pgn
