// Replay speed: replay_mainline over real master games, in plies per second
// on one thread. Import of large PGN collections is bound by this figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/replay.h"
#include "rules/san.h"

namespace {

// Main lines of well-known games, move numbers left out.
const char* const kGames[] = {
    // Morphy - Duke of Brunswick and Count Isouard, Paris 1858
    "e4 e5 Nf3 d6 d4 Bg4 dxe5 Bxf3 Qxf3 dxe5 Bc4 Nf6 Qb3 Qe7 Nc3 c6 Bg5 b5 Nxb5 cxb5 Bxb5+ Nbd7 O-O-O Rd8 "
    "Rxd7 Rxd7 Rd1 Qe6 Bxd7+ Nxd7 Qb8+ Nxb8 Rd8#",
    // Anderssen - Kieseritzky, London 1851
    "e4 e5 f4 exf4 Bc4 Qh4+ Kf1 b5 Bxb5 Nf6 Nf3 Qh6 d3 Nh5 Nh4 Qg5 Nf5 c6 g4 Nf6 Rg1 cxb5 h4 Qg6 h5 Qg5 Qf3 "
    "Ng8 Bxf4 Qf6 Nc3 Bc5 Nd5 Qxb2 Bd6 Bxg1 e5 Qxa1+ Ke2 Na6 Nxg7+ Kd8 Qf6+ Nxf6 Be7#",
    // Anderssen - Dufresne, Berlin 1852
    "e4 e5 Nf3 Nc6 Bc4 Bc5 b4 Bxb4 c3 Ba5 d4 exd4 O-O d3 Qb3 Qf6 e5 Qg6 Re1 Nge7 Ba3 b5 Qxb5 Rb8 Qa4 Bb6 "
    "Nbd2 Bb7 Ne4 Qf5 Bxd3 Qh5 Nf6+ gxf6 exf6 Rg8 Rad1 Qxf3 Rxe7+ Nxe7 Qxd7+ Kxd7 Bf5+ Ke8 Bd7+ Kf8 Bxe7#",
    // Kasparov - Topalov, Wijk aan Zee 1999
    "e4 d6 d4 Nf6 Nc3 g6 Be3 Bg7 Qd2 c6 f3 b5 Nge2 Nbd7 Bh6 Bxh6 Qxh6 Bb7 a3 e5 O-O-O Qe7 Kb1 a6 Nc1 O-O-O "
    "Nb3 exd4 Rxd4 c5 Rd1 Nb6 g3 Kb8 Na5 Ba8 Bh3 d5 Qf4+ Ka7 Rhe1 d4 Nd5 Nbxd5 exd5 Qd6 Rxd4 cxd4 Re7+ Kb6 "
    "Qxd4+ Kxa5 b4+ Ka4 Qc3 Qxd5 Ra7 Bb7 Rxb7 Qc4 Qxf6 Kxa3 Qxa6+ Kxb4 c3+ Kxc3 Qa1+ Kd2 Qb2+ Kd1 Bf1 Rd2 "
    "Rd7 Rxd7 Bxc4 bxc4 Qxh8 Rd3 Qa8 c3 Qa4+ Ke1 f4 f5 Kc1 Rd2 Qa7",
};

std::vector<std::vector<rules::San>> load_games() {
  std::vector<std::vector<rules::San>> games;
  for (const char* text : kGames) {
    std::istringstream in(text);
    std::vector<rules::San> sans;
    std::string word;
    while (in >> word) sans.push_back(*rules::San::from_str(word));
    // A game that does not replay in full would measure nothing useful.
    const core::Replayed r = core::replay_mainline(sans);
    if (r.error) {
      std::fprintf(stderr, "bench game does not replay: %s\n", r.error->text().c_str());
      std::abort();
    }
    games.push_back(std::move(sans));
  }
  return games;
}

void BM_ReplayMainline(benchmark::State& state) {
  const auto games = load_games();
  int64_t plies = 0;
  for (auto _ : state) {
    for (const auto& g : games) {
      core::Replayed r = core::replay_mainline(g);
      benchmark::DoNotOptimize(r);
      plies += static_cast<int64_t>(r.move_bytes.size());
    }
  }
  state.SetItemsProcessed(plies);
  state.SetLabel("items = plies");
}
BENCHMARK(BM_ReplayMainline);

// The same replay without position identities (what the PGN check tool runs).
void BM_ReplayMainlineMoves(benchmark::State& state) {
  const auto games = load_games();
  int64_t plies = 0;
  for (auto _ : state) {
    for (const auto& g : games) {
      core::ReplayedMoves r = core::replay_mainline_moves(g);
      benchmark::DoNotOptimize(r);
      plies += static_cast<int64_t>(r.move_bytes.size());
    }
  }
  state.SetItemsProcessed(plies);
  state.SetLabel("items = plies");
}
BENCHMARK(BM_ReplayMainlineMoves);

void BM_DecodeMoves(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> encoded;
  for (const auto& g : load_games()) encoded.push_back(core::replay_mainline(g).move_bytes);
  int64_t plies = 0;
  for (auto _ : state) {
    for (const auto& bytes : encoded) {
      auto sans = core::decode_moves(bytes);
      benchmark::DoNotOptimize(sans);
      plies += static_cast<int64_t>(sans.size());
    }
  }
  state.SetItemsProcessed(plies);
  state.SetLabel("items = plies");
}
BENCHMARK(BM_DecodeMoves);

}  // namespace

BENCHMARK_MAIN();
