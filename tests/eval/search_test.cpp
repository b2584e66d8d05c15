#include "eval/search.h"

#include <gtest/gtest.h>

#include "eval/evaluate.h"
#include "eval_test_util.h"
#include "rules/fen.h"
#include "rules/san.h"

namespace eval {
namespace {

using testing_util::chess;

constexpr const char* START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* AFTER_E4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1";

TEST(Search, ScoresAfterE4ByDepth) {
  struct Case {
    uint32_t depth;
    int32_t score;
  };
  for (auto c : {Case{1, -2}, Case{2, 87}, Case{3, 1}}) {
    Searched s = search(chess(AFTER_E4), c.depth);
    EXPECT_EQ(s.score, c.score) << "depth " << c.depth;
    EXPECT_FALSE(s.line.empty());
    // The full root window carries the leaf's stand-pat score up the line.
    EXPECT_EQ(s.score, evaluate(s.leaf).total.blended) << "depth " << c.depth;
  }
  EXPECT_EQ(search(chess(START), 2).score, 0);
}

TEST(Search, DepthZeroIsDepthOne) {
  Searched zero = search(chess(AFTER_E4), 0), one = search(chess(AFTER_E4), 1);
  EXPECT_EQ(zero.score, one.score);
  EXPECT_EQ(zero.line, one.line);
  EXPECT_EQ(zero.leaf, one.leaf);
}

TEST(Search, MatedAndStalematedRoots) {
  struct Case {
    const char* fen;
    int32_t score;
  };
  const Case cases[] = {
      {"7k/6Q1/5K2/8/8/8/8/8 b - - 0 1", 900'000},                      // Black is mated
      {"rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", -900'000},  // fool's mate
      {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 0},                            // stalemate
  };
  for (const auto& c : cases) {
    rules::Chess root = chess(c.fen);
    Searched s = search(root, 3);
    EXPECT_EQ(s.score, c.score) << c.fen;
    EXPECT_TRUE(s.line.empty()) << c.fen;
    EXPECT_EQ(s.leaf, root) << c.fen;
  }
}

TEST(Search, HugeDepthIsClampedAndEnds) {
  // A depth above 2^31 once turned negative and a very deep one nested that
  // many frames; both must end with a sound line.
  rules::Chess root = chess("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3");
  for (uint32_t depth : {uint32_t{1'000'000}, uint32_t{0x80000001u}, uint32_t{0xFFFFFFFFu}}) {
    Searched s = search(root, depth);
    EXPECT_FALSE(s.line.empty());
    EXPECT_LE(s.line.size(), MAX_SEARCH_DEPTH + 64u);
    EXPECT_EQ(s, search(root, MAX_SEARCH_DEPTH)) << depth;
  }
}

TEST(Search, IsDeterministic) {
  rules::Chess root = chess("r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 0 9");
  Searched a = search(root, 3), b = search(root, 3);
  EXPECT_EQ(a.line, b.line);
  EXPECT_EQ(a.score, b.score);
}

TEST(Search, ScoreIsLeafEvaluationUnlessTheLineEndsTheGame) {
  const char* fens[] = {
      "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
      "r2q1rk1/ppp2ppp/2np1n2/2b1p1B1/2B1P1b1/2NP1N2/PPP2PPP/R2Q1RK1 w - - 6 8",
      "8/5pk1/6p1/8/3R4/6P1/5PK1/1r6 b - - 0 40",
      "4k3/8/8/3q4/8/8/3R4/3QK3 w - - 0 1",
  };
  for (const char* fen : fens) {
    for (uint32_t depth : {1u, 2u, 3u}) {
      Searched s = search(chess(fen), depth);
      if (s.leaf.legal_moves().empty()) continue;
      EXPECT_EQ(s.score, evaluate(s.leaf).total.blended) << fen << " depth " << depth;
    }
  }
}

TEST(OrderMoves, CapturesByVictimThenAttackerQuietMovesInGenerationOrder) {
  // White pawn, knight and queen can all take the d5 rook; the queen can also
  // take the a4 pawn.
  rules::Chess pos = chess("4k3/8/8/3r4/pN2P3/8/8/3QK3 w - - 0 1");
  rules::MoveList moves = pos.legal_moves();
  rules::MoveList quiet_in_order;
  for (const auto& m : moves)
    if (!pos.board().is_occupied(m.to)) quiet_in_order.push_back(m);
  order_moves(moves, pos);
  std::vector<std::string> head;
  for (std::size_t i = 0; i < 4; ++i) head.push_back(rules::move_to_san(pos, moves[i]));
  EXPECT_EQ(head, (std::vector<std::string>{"exd5", "Nxd5", "Qxd5", "Qxa4+"}));
  for (std::size_t i = 0; i < quiet_in_order.size(); ++i) EXPECT_EQ(moves[4 + i], quiet_in_order[i]);
  EXPECT_EQ(order_key(moves[0], pos), -1'050'000 + 100);
  EXPECT_EQ(order_key(moves[3], pos), -1'010'000 + 900);
}

TEST(Settle, PlaysOutAnExchangeOnlyAsFarAsItPays) {
  // White's queen can take a pawn defended by a pawn: the stand-pat refuses
  // it, so nothing is played.
  rules::Chess refused = chess("4k3/8/2p5/3p4/8/8/8/3QK3 w - - 0 1");
  EXPECT_EQ(settle(refused), refused);
  // A hanging rook is taken, and the queen is not recaptured.
  rules::Chess hanging = chess("4k3/8/8/3r4/8/8/8/3QK3 w - - 0 1");
  EXPECT_EQ(rules::write_fen(settle(hanging)), "4k3/8/8/3Q4/8/8/8/4K3 b - - 0 1");
  // Knight takes a pawn defended by a pawn, the pawn recaptures: white's
  // exchange of a knight for a pawn is refused at once.
  rules::Chess defended = chess("4k3/8/4p3/3p4/8/4N3/8/4K3 w - - 0 1");
  EXPECT_EQ(settle(defended), defended);
  // A pawn takes a knight and the pawn behind recaptures: both pay.
  rules::Chess trade = chess("4k3/8/2p5/3n4/4P3/8/8/4K3 w - - 0 1");
  EXPECT_EQ(rules::write_fen(settle(trade)), "4k3/8/8/3p4/8/8/8/4K3 w - - 0 2");
}

TEST(Settle, SearchesNoEnPassantCastlingOrQuietPromotion) {
  const char* fens[] = {
      "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",  // the only capture is en passant
      "4k3/P7/8/8/8/8/8/4K3 w - - 0 1",     // a quiet promotion
      "4k3/8/8/8/8/8/8/4K2R w K - 0 1",     // castling
  };
  for (const char* fen : fens) {
    rules::Chess pos = chess(fen);
    EXPECT_EQ(settle(pos), pos) << fen;
  }
}

TEST(Search, SetUpPositionWithTheKingEnPriseDoesNotBreak) {
  // The side not to move stands in check, so taking its king is a legal
  // move; the positions after it lack a king and must still evaluate. A
  // side without a king has no moves and is not in check: a draw.
  rules::Chess pos = testing_util::chess("4k3/8/8/8/8/8/4Q3/4K3 w - - 0 1");
  Searched s = search(pos, 3);
  EXPECT_FALSE(s.line.empty());
  EXPECT_GT(s.score, 0);
  rules::Chess kingless = pos.apply_raw(*rules::san_to_move(pos, "Qxe8"));
  Searched after = search(kingless, 3);
  EXPECT_EQ(after.score, 0);
  EXPECT_TRUE(after.line.empty());
  EXPECT_EQ(settle(kingless), kingless);
  EXPECT_GT(evaluate(kingless).total.blended, 1000);
}

TEST(Search, OddSetUpPositionsEvaluateAndSearch) {
  // Positions the FEN reader accepts though no game reaches them: pawns on
  // the first and last ranks, two kings of one colour, a board of queens.
  const char* fens[] = {
      "P3k2p/8/8/8/8/8/8/p3K2P w - - 0 1",
      "4k3/8/8/8/8/8/8/K3K3 w - - 0 1",
      "QQQQkQQQ/QQQQQQQQ/8/8/8/8/qqqqqqqq/qqqqKqqq w - - 0 1",
      "rnbqkbnr/pppppppp/pppppppp/8/8/PPPPPPPP/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      "k7/8/8/8/8/8/8/7K b - - 0 1",
  };
  for (const char* fen : fens) {
    rules::Chess pos = testing_util::chess(fen);
    EvalBreakdown e = evaluate(pos);
    EXPECT_EQ(e.space, TermScore{}) << fen;
    Searched s = search(pos, 2);
    (void)settle(pos);
    if (!s.leaf.legal_moves().empty()) {
      EXPECT_EQ(s.score, evaluate(s.leaf).total.blended) << fen;
    }
  }
}

}  // namespace
}  // namespace eval
