// Speed of the built-in evaluator: `evaluate` over a few thousand positions
// from self-played games, and `search` at depth 4 from middlegame positions.
// Legal move generation over the same positions runs beside it as a yardstick
// from the same run.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "eval/evaluate.h"
#include "eval/search.h"
#include "rules/fen.h"

namespace {

// Deterministic games: each move is picked among the three best by the
// static evaluation after it, with a fixed pseudo-random choice, so the games
// look like play rather than random walks and are the same in every run.
std::vector<rules::Chess> game_positions() {
  std::vector<rules::Chess> out;
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int game = 0; game < 40; ++game) {
    rules::Chess pos;
    for (int ply = 0; ply < 100; ++ply) {
      rules::MoveList moves = pos.legal_moves();
      if (moves.empty()) break;
      out.push_back(pos);
      struct Scored {
        int32_t score;
        std::size_t index;
      };
      Scored best[3] = {{INT32_MIN, 0}, {INT32_MIN, 0}, {INT32_MIN, 0}};
      for (std::size_t i = 0; i < moves.size(); ++i) {
        int32_t s = eval::evaluate(pos.apply_raw(moves[i])).total.blended;
        if (pos.turn() == rules::Color::Black) s = -s;
        // Keep the three best in descending order (ties keep the earlier).
        if (s <= best[2].score) continue;
        best[2] = {s, i};
        if (best[2].score > best[1].score) std::swap(best[2], best[1]);
        if (best[1].score > best[0].score) std::swap(best[1], best[0]);
      }
      std::size_t pick = next() % 3;
      while (best[pick].score == INT32_MIN) --pick;
      pos = pos.apply_raw(moves[best[pick].index]);
    }
  }
  return out;
}

const std::vector<rules::Chess>& positions() {
  static const std::vector<rules::Chess> p = game_positions();
  return p;
}

void BM_Evaluate(benchmark::State& state) {
  const auto& ps = positions();
  int64_t sum = 0;
  for (auto _ : state) {
    for (const auto& p : ps) sum += eval::evaluate(p).total.blended;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ps.size()));
  state.counters["positions"] = static_cast<double>(ps.size());
}
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMillisecond);

void BM_LegalMovesSamePositions(benchmark::State& state) {
  const auto& ps = positions();
  std::size_t sum = 0;
  for (auto _ : state) {
    for (const auto& p : ps) sum += p.legal_moves().size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ps.size()));
}
BENCHMARK(BM_LegalMovesSamePositions)->Unit(benchmark::kMillisecond);

constexpr const char* MIDDLEGAMES[] = {
    "r1bq1rk1/pp2bppp/2n1pn2/3p4/2PP4/2N1PN2/PP3PPP/R2QKB1R w KQ - 0 9",
    "r2q1rk1/ppp2ppp/2np1n2/2b1p1B1/2B1P1b1/2NP1N2/PPP2PPP/R2Q1RK1 w - - 6 8",
    "r1bqr1k1/pp1nbppp/2p2n2/3p2B1/3P4/2NBP3/PPQ2PPP/R3K1NR w KQ - 4 9",
    "2rq1rk1/pb1nbppp/1p2pn2/2pp4/2PP4/1P2PN2/PB1NBPPP/2RQ1RK1 w - - 2 11",
    "r3k2r/pp1n1ppp/2pbpn2/q7/2BP4/2N1PQ2/PP3PPP/R1B2RK1 b kq - 3 10",
};

void BM_SearchDepth4(benchmark::State& state) {
  std::vector<rules::Chess> roots;
  for (const char* fen : MIDDLEGAMES) roots.push_back(*rules::parse_fen(fen));
  for (auto _ : state) {
    for (const auto& r : roots) benchmark::DoNotOptimize(eval::search(r, 4).score);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(roots.size()));
}
BENCHMARK(BM_SearchDepth4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
