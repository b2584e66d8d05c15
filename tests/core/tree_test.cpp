#include "core/resolved_tree.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/records.h"
#include "rules/fen.h"

namespace core {
namespace {

Node leaf(std::string san) { return Node{std::move(san), {}, {}, {}}; }

constexpr const char* kAfterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
constexpr const char* kAfterE4E5 = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";

TEST(GameTreeAnnotations, OnlyTheMainLineCounts) {
  EXPECT_FALSE((GameTree{std::nullopt, {leaf("e4"), leaf("e5")}}.has_annotations()));
  EXPECT_TRUE((GameTree{"", {}}.has_annotations()));
  Node nag = leaf("e4");
  nag.nags = {3};
  EXPECT_TRUE((GameTree{std::nullopt, {nag}}.has_annotations()));
  Node empty_var = leaf("e4");
  empty_var.variations = {Line{}};
  EXPECT_TRUE((GameTree{std::nullopt, {empty_var}}.has_annotations()));
}

TEST(ResolveTree, MainLineAndVariationsGetFens) {
  Node e4 = leaf("e4");
  e4.comment = "c";
  e4.variations = {Line{leaf("d4")}};  // alternative to 1. e4, from the start
  Node e5 = leaf("e5");
  e5.nags = {1};
  Node nf3 = leaf("Ng1f3");  // another spelling comes out as written anew
  nf3.variations = {Line{leaf("Bc4"), leaf("Nf6")}, Line{leaf("Ke3")}, Line{}};
  ResolvedTree r = resolve_tree(GameTree{"pre", {e4, e5, nf3, leaf("Nc6")}});
  EXPECT_EQ(r.prelude, "pre");
  ASSERT_EQ(r.root.size(), 4u);
  EXPECT_EQ(r.root[0].fen, kAfterE4);
  EXPECT_EQ(r.root[0].variations[0][0].san, "d4");
  EXPECT_EQ(r.root[0].variations[0][0].fen, "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1");
  EXPECT_EQ(r.root[1].fen, kAfterE4E5);
  EXPECT_EQ(r.root[1].nags, std::vector<uint8_t>{1});
  EXPECT_EQ(r.root[2].san, "Nf3");
  // Variations of White's second move start after Black's first; an illegal
  // move cuts only its own line, and an empty line stays an empty line.
  ASSERT_EQ(r.root[2].variations.size(), 3u);
  EXPECT_EQ(r.root[2].variations[0].size(), 2u);
  EXPECT_EQ(r.root[2].variations[0][1].san, "Nf6");
  EXPECT_TRUE(r.root[2].variations[1].empty());
  EXPECT_TRUE(r.root[2].variations[2].empty());
  EXPECT_EQ(r.root[3].san, "Nc6");
}

TEST(ResolveTree, IllegalMovesEndTheirLine) {
  ResolvedTree first = resolve_tree(GameTree{"kept", {leaf("e5"), leaf("e4")}});
  EXPECT_TRUE(first.root.empty());
  EXPECT_EQ(first.prelude, "kept");
  ResolvedTree later = resolve_tree(GameTree{std::nullopt, {leaf("e4"), leaf("e5"), leaf("Nf6"), leaf("Nc6")}});
  EXPECT_EQ(later.root.size(), 2u);
  ResolvedTree junk = resolve_tree(GameTree{std::nullopt, {leaf("e4"), leaf("\xe3\x80\x80"), leaf("e5")}});
  EXPECT_EQ(junk.root.size(), 1u);
}

TEST(ResolveTree, NullMoves) {
  ResolvedTree r = resolve_tree(GameTree{std::nullopt, {leaf("e4"), leaf("Z0"), leaf("d5"), leaf("--")}});
  ASSERT_EQ(r.root.size(), 4u);
  EXPECT_EQ(r.root[1].san, "--");
  EXPECT_EQ(r.root[1].fen, kAfterE4);
  EXPECT_EQ(r.root[3].san, "--");
  // After a null move the same side moves again: e5 is Black's, so fails.
  ResolvedTree cut = resolve_tree(GameTree{std::nullopt, {leaf("--"), leaf("e5")}});
  ASSERT_EQ(cut.root.size(), 1u);
  EXPECT_EQ(cut.root[0].fen, rules::kStartFen);
}

// However large a tree is, it resolves whole: nothing is left out for its
// size (an opening survey kept as one game can hold thousands of
// variations and tens of thousands of moves).
TEST(ResolveTree, LargeTreesResolveWhole) {
  Node e4 = leaf("e4");
  e4.variations.assign(6'000, Line{leaf("d4"), leaf("d5")});
  Line shuffle;
  static const char* const kKnights[] = {"Nf3", "Nf6", "Ng1", "Ng8"};
  for (std::size_t i = 0; i < 60'000; ++i) shuffle.push_back(leaf(kKnights[i % 4]));
  e4.variations.push_back(shuffle);
  Node e5 = leaf("e5");
  e5.comment = "after";
  e5.nags = {1};
  e5.variations = {Line{leaf("c5")}};
  ResolvedTree r = resolve_tree(GameTree{"p", {e4, e5, leaf("Nf3")}});
  EXPECT_EQ(r.prelude, "p");
  ASSERT_EQ(r.root.size(), 3u);
  ASSERT_EQ(r.root[0].variations.size(), 6'001u);
  EXPECT_EQ(r.root[0].variations[5'999].size(), 2u);
  EXPECT_EQ(r.root[0].variations.back().size(), 60'000u);
  EXPECT_EQ(r.root[1].comment, "after");
  EXPECT_EQ(r.root[1].nags, std::vector<uint8_t>{1});
  EXPECT_EQ(r.root[1].variations.size(), 1u);
}

// What a resolution hands on, event by event: a variation of a move that
// was played (even one whose first move cannot be), nothing of a move that
// could not be played or of the rest of its line, every move's variations
// before its end. The same events come from the tree's stored bytes.
TEST(ResolveTree, TheResolutionsEvents) {
  struct Log final : ResolvedVisitor {
    std::vector<std::string> events;
    void prelude(std::string_view text) override { events.push_back("prelude " + std::string(text)); }
    void move(const ResolvedMove& m) override {
      std::string e = std::to_string(m.ply) + "/" + std::to_string(m.depth) + " " + m.san();
      if (m.comment) e += " {" + std::string(*m.comment) + "}";
      for (uint8_t n : m.nags) e += " $" + std::to_string(n);
      if (m.move == nullptr) e += " " + rules::write_fen(m.after);
      events.push_back(e);
    }
    void end_move() override { events.push_back("end"); }
    void variation_start() override { events.push_back("("); }
    void variation_end() override { events.push_back(")"); }
  };
  Node e4 = leaf("e4");
  e4.comment = "c";
  e4.nags = {3};
  Node e5 = leaf("e5");  // cannot be played first: its line ends, empty
  e5.variations = {Line{leaf("d4")}};  // a variation of a move not played
  e4.variations = {Line{e5, leaf("d4")}, Line{leaf("d4"), leaf("Z0"), leaf("d5")}};
  Node qh6 = leaf("Qh6");  // cannot be played: the main line ends there
  qh6.variations = {Line{leaf("Nc3")}};
  const GameTree tree{"p", {e4, leaf("e5"), qh6, leaf("Nf3")}};
  const std::vector<std::string> expected = {
      "prelude p", "1/0 e4 {c} $3", "(", ")", "(", "1/1 d4", "end",
      "2/1 -- rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1", "end", "3/1 d5", "end", ")", "end",
      "2/0 e5", "end"};

  Log from_tree;
  TreeResolver resolver(from_tree);
  walk_tree(tree, resolver);
  resolver.finish();
  EXPECT_EQ(from_tree.events, expected);
  Log from_bytes;
  TreeResolver stored(from_bytes);
  ASSERT_TRUE(walk_encoded_game_tree(encode_game_tree(tree), stored).has_value());
  stored.finish();
  EXPECT_EQ(from_bytes.events, expected);
}

TEST(ResolveTree, Json) {
  Node e4 = leaf("e4");
  e4.comment = "x";
  e4.nags = {1, 2};
  e4.variations = {Line{}, Line{leaf("d4")}};
  ResolvedTree r = resolve_tree(GameTree{"p", {e4, leaf("e5")}});
  std::string d4_fen = "rnbqkbnr/pppppppp/8/8/3P4/8/PPP1PPPP/RNBQKBNR b KQkq - 0 1";
  EXPECT_EQ(to_json(r).dump(),
            std::string(R"({"prelude":"p","root":[{"comment":"x","fen":")") + kAfterE4 +
                R"(","nags":[1,2],"san":"e4","variations":[[],[{"fen":")" + d4_fen + R"(","san":"d4"}]]},)" +
                R"({"fen":")" + kAfterE4E5 + R"(","san":"e5"}]})");
  EXPECT_EQ(to_json(resolve_tree(GameTree{})).dump(), R"({"root":[]})");
}

}  // namespace
}  // namespace core
