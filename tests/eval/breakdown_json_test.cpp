/*
 * Pins the JSON form of the evaluator's breakdown, for one position and for a batch. A single call
 * gives either an object or an error, so each test asserts which one it holds before dereferencing
 * it. The batch returns plain JSON and puts a failure inside the item that caused it. Depth 0
 * reports on the given position itself, and the searched depths add four keys.
 */
#include "eval/breakdown_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace eval {
namespace {

using nlohmann::json;

constexpr const char* AFTER_E4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1";
constexpr const char* START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

TEST(BreakdownJson, DepthZeroIsThePlainBreakdown) {
  auto j = eval_breakdown_json(AFTER_E4, 0);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["total"], json::parse(R"({"blended": 163, "end": 132, "mid": 163})"));
  EXPECT_EQ((*j)["mobility"], json::parse(R"({"blended": 165, "end": 125, "mid": 165})"));
  EXPECT_EQ(j->size(), 12u);
  // contains() only looks, whereas [] on a missing key of this mutable object would insert it as
  // null.
  for (const char* key : {"line", "leaf_fen", "score", "depth"}) EXPECT_FALSE(j->contains(key)) << key;
  // Keys reach the page in ascending order, within the terms too.
  std::string text = j->dump();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"bishops":{"blended":0,"end":0,"mid":0},"endgame":)", 0), 0u) << text;
}

TEST(BreakdownJson, SearchedAnswersAfterE4) {
  struct Case {
    uint32_t depth;
    int score;
  };
  for (auto c : {Case{1, -2}, Case{2, 87}, Case{3, 1}}) {
    auto j = eval_breakdown_json(AFTER_E4, c.depth);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["score"], c.score);
    EXPECT_EQ((*j)["depth"], c.depth);
    // The terms belong to the end of the searched line: depth 1 gives -2 here, where depth 0 gave
    // 163.
    EXPECT_EQ((*j)["score"], (*j)["total"]["blended"]);
    ASSERT_TRUE((*j)["line"].is_array());
    EXPECT_FALSE((*j)["line"].empty());
    EXPECT_TRUE((*j)["leaf_fen"].is_string());
    // The 12 keys of depth 0 plus line, leaf_fen, score and depth.
    EXPECT_EQ(j->size(), 16u);
  }
}

TEST(BreakdownJson, UnreadableFenGivesTheReadersMessage) {
  auto bad = eval_breakdown_json("onzin-fen", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidFen);
  EXPECT_EQ(bad.error().text(), "invalid FEN: expected 8 ranks, got 1");
  // All eight ranks are well formed, but Black has no king.
  auto kingless = eval_breakdown_json("8/8/8/8/8/8/8/4K3 w - - 0 1", 3);
  ASSERT_FALSE(kingless.has_value());
  EXPECT_EQ(kingless.error().text(), "illegal position");
}

TEST(BreakdownJson, BatchKeepsOrderAndReportsBadItems) {
  // A hanging rook on d5 is taken before the breakdown is made.
  const char* hanging = "4k3/8/8/3r4/8/8/8/3QK3 w - - 0 1";
  json j = eval_breakdown_batch_json({START, hanging, "onzin-fen"});
  ASSERT_EQ(j["items"].size(), 3u);
  EXPECT_EQ(j["items"][0]["fen"], START);
  EXPECT_EQ(j["items"][0]["quiet_fen"], START);
  EXPECT_EQ(j["items"][0]["total"]["blended"], 0);
  // The 12 breakdown keys plus fen and quiet_fen.
  EXPECT_EQ(j["items"][0].size(), 14u);
  EXPECT_EQ(j["items"][1]["fen"], hanging);
  EXPECT_EQ(j["items"][1]["quiet_fen"], "4k3/8/8/3Q4/8/8/8/4K3 b - - 0 1");
  EXPECT_EQ(j["items"][2], json::parse(R"({"error": "invalid FEN: expected 8 ranks, got 1", "fen": "onzin-fen"})"));
  EXPECT_EQ(eval_breakdown_batch_json({}), json::parse(R"({"items": []})"));
}

}  // namespace
}  // namespace eval
