/*
 * Pins the static evaluation to exact numbers, each score written as midgame, endgame and blended.
 * The tests fill in only the terms a position should have and compare the whole breakdown, so a
 * stray value in an unnamed term fails too. The totals are the sums of the terms.
 */
#include "eval/evaluate.h"

#include <gtest/gtest.h>

#include "eval_test_util.h"

namespace eval {
namespace {

using testing_util::chess;

constexpr const char* START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* AFTER_E4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1";

TEST(Evaluate, StartPositionIsZeroInEveryTerm) { EXPECT_EQ(evaluate(chess(START)), EvalBreakdown{}); }

TEST(Evaluate, AfterE4) {
  EvalBreakdown e = evaluate(chess(AFTER_E4));
  EvalBreakdown want;
  want.mobility = {165, 125, 165};
  want.pawn_structure = {15, 7, 15};
  want.king_safety = {-17, 0, -17};
  // Midgame 165 + 15 - 17 = 163 and endgame 125 + 7 + 0 = 132; the blend equals the midgame value
  // here.
  want.total = {163, 132, 163};
  EXPECT_EQ(e.mobility, want.mobility);
  EXPECT_EQ(e.pawn_structure, want.pawn_structure);
  EXPECT_EQ(e.king_safety, want.king_safety);
  EXPECT_EQ(e, want);
  // The side to move is not read.
  EXPECT_EQ(evaluate(chess("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 1")), want);
}

TEST(Evaluate, SymmetricOpeningIsZero) {
  // 1.e4 e5 2.Nf3 Nc6 3.Nc3 Nf6
  EXPECT_EQ(evaluate(chess("r1bqkb1r/pppp1ppp/2n2n2/4p3/4P3/2N2N2/PPPP1PPP/R1BQKB1R w KQkq - 4 4")),
            EvalBreakdown{});
}

TEST(Evaluate, KingAndQueenAgainstKing) {
  EvalBreakdown e = evaluate(chess("4k3/8/8/8/8/8/8/3QK3 w - - 0 1"));
  EvalBreakdown want;
  want.material = {1566, 1507, 1507};
  want.endgame = {0, 1565, 1565};
  // With so little material the blend equals the endgame value: 1507 + 1565 = 3072.
  want.total = {1566, 3072, 3072};
  EXPECT_EQ(e, want);
}

TEST(Evaluate, KingAndRookAgainstKing) {
  EvalBreakdown e = evaluate(chess("8/5k2/8/8/8/8/2K5/4R3 w - - 0 1"));
  EvalBreakdown want;
  want.material = {760, 794, 794};
  want.endgame = {0, 848, 848};
  want.total = {760, 1642, 1642};
  EXPECT_EQ(e, want);
}

}  // namespace
}  // namespace eval
