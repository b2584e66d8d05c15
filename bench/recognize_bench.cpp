// Fitting a score sheet: Game::from_readings followed by game_to_json for a
// sheet of 120 plies, all legal and with an illegal second ply (which costs
// the explanation and the near misses, then leaves 118 uncertain plies), per
// ply against the PGN reader reading and replaying the same moves.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/replay.h"
#include "pgn/game_reader.h"
#include "recognize/game_json.h"
#include "recognize/scoresheet.h"
#include "rules/san.h"

namespace {

constexpr std::size_t kPlies = 120;

// A legal game of 120 plies, the same every run: random moves from a fixed
// seed, captures preferred so that the board thins out as in real games.
std::vector<std::string> game_sans() {
  for (uint32_t seed = 1;; ++seed) {
    std::mt19937 rng(seed);
    rules::Chess pos;
    std::vector<std::string> sans;
    while (sans.size() < kPlies) {
      const rules::MoveList legal = pos.legal_moves();
      if (legal.empty()) break;
      const rules::Move m = legal[std::uniform_int_distribution<std::size_t>(0, legal.size() - 1)(rng)];
      sans.push_back(rules::move_to_san(pos, m));
      pos.play_unchecked(m);
    }
    if (sans.size() == kPlies) return sans;
  }
}

// The moves as a Dutch score sheet has them.
std::vector<recognize::CellReading> sheet(const std::vector<std::string>& sans) {
  std::vector<recognize::CellReading> cells;
  for (std::size_t i = 0; i < sans.size(); ++i) {
    std::string text = sans[i];
    for (char& c : text) {
      if (c == 'Q') c = 'D';
      if (c == 'R') c = 'T';
      if (c == 'B') c = 'L';
      if (c == 'N') c = 'P';
    }
    recognize::CellReading cell;
    cell.move_number = static_cast<uint32_t>(i / 2 + 1);
    cell.side = i % 2 == 0 ? recognize::Side::White : recognize::Side::Black;
    cell.candidates.push_back({text, 1.0f});
    cells.push_back(std::move(cell));
  }
  return cells;
}

void run_fit(benchmark::State& state, const std::vector<recognize::CellReading>& cells) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto game = recognize::scoresheet::Game::from_readings(cells, {});
    std::string answer = recognize::game_to_json(game);
    benchmark::DoNotOptimize(answer);
    bytes = answer.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cells.size()));
  state.SetLabel("items = plies; answer " + std::to_string(bytes) + " bytes");
}

void BM_FitSheetAllLegal(benchmark::State& state) { run_fit(state, sheet(game_sans())); }
BENCHMARK(BM_FitSheetAllLegal)->Unit(benchmark::kMicrosecond);

void BM_FitSheetIllegalSecondPly(benchmark::State& state) {
  auto cells = sheet(game_sans());
  cells[1].candidates[0].san = "Pf8";  // a knight that cannot get there, with suggestions to look for
  run_fit(state, cells);
}
BENCHMARK(BM_FitSheetIllegalSecondPly)->Unit(benchmark::kMicrosecond);

// The PGN reader on the same game: tokenize, build and replay the SAN main line.
void BM_PgnReadAndReplay(benchmark::State& state) {
  const auto sans = game_sans();
  std::string text = "[Event \"?\"]\n\n";
  for (std::size_t i = 0; i < sans.size(); ++i) {
    if (i % 2 == 0) text += std::to_string(i / 2 + 1) + ". ";
    text += sans[i] + " ";
  }
  text += "*\n";
  for (auto _ : state) {
    pgn::MemorySource source(text);
    pgn::GameReader reader(source);
    auto game = reader.next_game();
    const core::ReplayedMoves r = core::replay_mainline_moves((*game)->sans);
    if (r.error || r.move_bytes.size() != kPlies) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPlies));
  state.SetLabel("items = plies");
}
BENCHMARK(BM_PgnReadAndReplay)->Unit(benchmark::kMicrosecond);

// The replay alone, from SAN texts already read.
void BM_SanReplay(benchmark::State& state) {
  std::vector<rules::San> sans;
  for (const std::string& s : game_sans()) sans.push_back(*rules::San::from_str(s));
  for (auto _ : state) {
    const core::ReplayedMoves r = core::replay_mainline_moves(sans);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPlies));
  state.SetLabel("items = plies");
}
BENCHMARK(BM_SanReplay)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
