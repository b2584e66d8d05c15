// The driver against Debian's Stockfish 15.1 (Threads 1): searches that
// follow each other quickly never answer for or publish lines of another
// position, fixed-depth evaluation, a mated position, and positions that
// would crash the engine. Fails when Stockfish is not installed.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "rules/fen.h"
#include "rules/uci.h"

namespace {

using namespace engine;
using namespace engine::testing;
using runtime::Runtime;
using runtime::Task;

constexpr const char* kStockfish = "/usr/games/stockfish";

// Throws instead of returning an empty reference, so callers use the result unchecked; a throw
// fails the test that called it.
EngineRef start_stockfish(Runtime& rt) {
  if (!std::filesystem::exists(kStockfish))
    throw std::runtime_error(std::string(kStockfish) + " is missing: install the stockfish package");
  auto e = rt.block_on(Engine::spawn("Stockfish", kStockfish, {{"Threads", "1"}}, patient_limits()));
  if (!e) throw std::runtime_error("cannot start Stockfish: " + e.error().text());
  return *e;
}

// True when every move of `pv` is legal in turn from `fen`.
bool playable(const std::string& fen, const std::vector<std::string>& pv) {
  auto pos = rules::parse_fen(fen);
  if (!pos) return false;
  rules::Chess p = *pos;
  // Each move is read against the position left by the moves before it, so a line that starts
  // legally but strays later still fails. An empty `pv` passes for any readable `fen`.
  for (const auto& text : pv) {
    auto uci = rules::UciMove::from_str(text);
    if (!uci) return false;
    auto move = uci->to_move(p);
    if (!move) return false;
    p = p.apply_raw(*move);
  }
  return true;
}

// Waits until the engine publishes a line of generation `g` (or gives up
// after the tests' patience).
bool first_line_of(Runtime& rt, const EngineRef& e, uint64_t g) {
  // The receiver and `g` are parameters, not captures, so they live in the coroutine's own frame.
  return rt.block_on([](runtime::WatchReceiver<Lines> rx, uint64_t g) -> Task<bool> {
    for (;;) {
      // The current list is looked at before any waiting: a line published before this call
      // subscribed counts too.
      for (const Eval& line : rx.get_and_mark_seen())
        if (line.generation == g) co_return true;
      // The limit applies to each wait, not to the whole search: every new list, even one of
      // another generation, starts it afresh. An empty `changed` is a timeout, a false one the end
      // of the engine's output.
      auto changed = co_await runtime::timeout(test_support::kPatience, rx.changed());
      if (!changed || !*changed) co_return false;
    }
  }(e->subscribe(), g));
}

// Tests pick from these by index. Each position must have a legal move, since the alternating test
// demands one for every entry.
const char* const kPositions[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
    "r1bqk2r/pppp1ppp/2n2n2/2b1p3/2B1P3/3P1N2/PPP2PPP/RNBQK2R b KQkq - 0 5",
    "8/5pk1/6p1/8/3R4/6P1/5PK1/2r5 w - - 0 40",
    "4k3/8/8/8/8/8/4P3/4K3 b - - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
};

TEST(Stockfish, AlternatingAnalysesAndMovesStayWithTheirOwnPositions) {
  Runtime rt;
  auto e = start_stockfish(rt);
  // Subscribes before the first search, so recording covers all the rounds.
  Observer observer(rt, e);
  std::map<uint64_t, std::string> position_of;
  e->set_multipv(3);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    // Neighbouring entries, wrapping around: round 5 analyses entry 5 and asks for a move in entry
    // 0. `a` and `b` thus always differ.
    const std::string a = kPositions[round % std::size(kPositions)];
    const std::string b = kPositions[(round + 1) % std::size(kPositions)];
    auto g = rt.block_on(e->analyze(a));
    ASSERT_TRUE(g.has_value()) << g.error().text();
    position_of[*g] = a;
    // Half the rounds let the analysis report first; the others take the
    // engine over at once, while the search is just starting.
    if (round % 2 == 0) {
      ASSERT_TRUE(first_line_of(rt, e, *g)) << "round " << round << ": the analysis's first line";
    }
    // The last argument is 5 in rounds 0, 3, 6 and so on. Together with the even and odd rounds
    // above, rounds 0 to 3 already cover all four combinations.
    auto move = rt.block_on(e->bestmove(b, 10, round % 3 == 0 ? std::optional<uint32_t>(5) : std::nullopt));
    ASSERT_TRUE(move.has_value()) << move.error().text();
    // `bestmove` returns only the move, so its generation is read from the engine here, before the
    // next round's `analyze` starts another.
    position_of[e->generation()] = b;
    ASSERT_TRUE(move->has_value()) << "round " << round;
    EXPECT_TRUE(playable(b, {**move})) << "round " << round << ": " << **move << " in " << b;
  }
  // Comes before `finish()`, which ends the recording: lines published after that would go
  // unchecked.
  ASSERT_TRUE(rt.block_on(e->sync()).has_value());
  std::size_t lines = 0;
  for (const Lines& list : observer.finish()) {
    for (const Eval& line : list) {
      // Checked first because `operator[]` below would insert an empty position for an unknown
      // generation.
      ASSERT_TRUE(position_of.contains(line.generation));
      EXPECT_TRUE(playable(position_of[line.generation], line.pv))
          << "generation " << line.generation << " line of another position";
      ++lines;
    }
  }
  // Without any recorded line the loop above would pass having checked nothing.
  EXPECT_GT(lines, 0u);
}

TEST(Stockfish, EvalAtDepthGivesItsOwnSearchsLineAtThatDepth) {
  Runtime rt;
  auto e = start_stockfish(rt);
  for (const char* fen : {kPositions[0], kPositions[3], kPositions[1]}) {
    auto r = rt.block_on(e->eval_at_depth(fen, 10));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Two layers: the outer value says the request succeeded, the inner one that it produced a
    // line.
    ASSERT_TRUE(r->has_value()) << fen;
    const Eval& line = **r;
    EXPECT_EQ(line.depth, 10);
    EXPECT_EQ(line.multipv, 1);
    EXPECT_EQ(line.generation, e->generation());
    // Not a given: `parse_info` accepts a line whose score is unreadable and leaves both empty.
    EXPECT_TRUE(line.cp.has_value() || line.mate.has_value());
    EXPECT_TRUE(playable(fen, line.pv)) << fen;
  }
}

TEST(Stockfish, AMatedPositionHasNoMoveAndReadsAsMated) {
  Runtime rt;
  auto e = start_stockfish(rt);
  const char* mated = "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3";
  // The request must succeed yet hold no move; `value()` throws if it failed.
  EXPECT_EQ(rt.block_on(e->bestmove(mated, 50, std::nullopt)).value(), std::nullopt);
  auto r = rt.block_on(e->eval_at_depth(mated, 5));
  ASSERT_TRUE(r.has_value() && r->has_value());
  ASSERT_TRUE((*r)->mate.has_value());
  // Strictly below zero works even for "mate 0", which `parse_info` stores as -1.
  EXPECT_LT(*(*r)->mate, 0);  // the side to move is the one mated
}

TEST(Stockfish, PositionsThatCrashItAreRefusedOrMadeSafe) {
  Runtime rt;
  auto e = start_stockfish(rt);
  // In the third case the pawn on b7 attacks the king on a8 with White to move. The accepted cases
  // claim castling rights without a rook at home: `engine_fen` turns "Kk" into "K" when h8 is
  // empty.
  struct Case {
    const char* fen;
    bool refused;
  } cases[] = {
      {"8/8/8/8/8/8/8/k7 w - - 0 1", true},
      {"garbage", true},
      {"k7/PPPPPPPP/8/8/8/8/8/K7 w - - 0 1", true},
      {"4k3/8/8/8/8/8/8/4K2R w Kk - 0 1", false},
      {"4k3/8/8/8/8/8/8/4K3 w K - 0 1", false},
  };
  for (const Case& c : cases) {
    auto move = rt.block_on(e->bestmove(c.fen, 50, std::nullopt));
    if (c.refused) {
      ASSERT_FALSE(move.has_value()) << c.fen;
      EXPECT_EQ(move.error().code, ErrorCode::InvalidFen);
    } else {
      ASSERT_TRUE(move.has_value()) << c.fen << ": " << move.error().text();
      ASSERT_TRUE(move->has_value()) << c.fen;
      EXPECT_TRUE(playable(c.fen, {**move})) << c.fen;
    }
    // One engine serves all cases, so this ties its death to the position that caused it, not to
    // the next one.
    ASSERT_TRUE(rt.block_on(e->sync()).has_value()) << "the engine died after " << c.fen;
  }
}

}  // namespace
