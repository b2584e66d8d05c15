// Costs of the engine driver on Debian's Stockfish (Threads 1):
// - Repoint: an analysis re-pointed at a new position ("stop", the stopped
//   search's "bestmove", the barrier, the new search) until its first
//   scored line;
// - FreshStart: what re-pointing saves, a new process started and
//   synchronised and its analysis run until the first scored line;
// - BestmoveRoundTrip: one move at "go movetime 10", barrier included;
// - MoveBudget: how long a move at "go movetime 300" waits for an engine
//   that never answers its search (the think time plus five seconds), until
//   the "stop" after it is answered: a small shell script, not Stockfish.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
constexpr const char* kStockfish = "/usr/games/stockfish";

const char* const kPositions[] = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
    "r1bqk2r/pppp1ppp/2n2n2/2b1p3/2B1P3/3P1N2/PPP2PPP/RNBQK2R b KQkq - 0 5",
    "8/5pk1/6p1/8/3R4/6P1/5PK1/2r5 w - - 0 40",
};

runtime::Runtime& rt() {
  static runtime::Runtime r;
  return r;
}

runtime::Task<engine::EngineRef> start() {
  if (!std::filesystem::exists(kStockfish)) throw std::runtime_error("Stockfish is missing");
  engine::Engine::Options options;
  options.emplace_back("Threads", "1");
  auto e = co_await engine::Engine::spawn("Stockfish", kStockfish, std::move(options));
  if (!e) throw std::runtime_error(e.error().text());
  co_return *e;
}

// Starts an analysis and waits for its first scored line.
runtime::Task<void> analyse_until_first_line(engine::Engine& e, std::string fen) {
  auto rx = e.subscribe();
  auto g = co_await e.analyze(fen);
  if (!g) throw std::runtime_error(g.error().text());
  for (;;) {
    const engine::Lines lines = rx.get_and_mark_seen();
    if (!lines.empty() && lines.front().generation == *g) co_return;
    auto changed = co_await runtime::timeout(20s, rx.changed());
    if (!changed || !*changed) throw std::runtime_error("no line from the engine");
  }
}

void Repoint(benchmark::State& state) {
  runtime::ignore_sigpipe();
  auto e = rt().block_on(start());
  std::size_t i = 0;
  for (auto _ : state) rt().block_on(analyse_until_first_line(*e, kPositions[i++ % std::size(kPositions)]));
  rt().block_on(e->stop());
}

void FreshStart(benchmark::State& state) {
  runtime::ignore_sigpipe();
  std::size_t i = 0;
  for (auto _ : state) {
    auto e = rt().block_on(start());
    rt().block_on(analyse_until_first_line(*e, kPositions[i++ % std::size(kPositions)]));
    state.PauseTiming();
    e.reset();  // kill and reap outside the measurement
    state.ResumeTiming();
  }
}

void BestmoveRoundTrip(benchmark::State& state) {
  runtime::ignore_sigpipe();
  auto e = rt().block_on(start());
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = rt().block_on(e->bestmove(kPositions[i++ % std::size(kPositions)], 10, std::nullopt));
    if (!m || !*m) state.SkipWithError("no move");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void MoveBudget(benchmark::State& state) {
  runtime::ignore_sigpipe();
  const auto script = std::filesystem::temp_directory_path() / ("marolin-budget-" + std::to_string(::getpid()));
  std::ofstream(script) << "#!/bin/sh\n"
                           "while read -r line; do\n"
                           "  case \"$line\" in\n"
                           "    uci) echo 'id name budget'; echo uciok ;;\n"
                           "    isready) echo readyok ;;\n"
                           "    stop) echo 'bestmove e2e4' ;;\n"
                           "  esac\n"
                           "done\n";
  ::chmod(script.c_str(), 0755);
  auto e = rt().block_on(engine::Engine::spawn("Budget", script.string(), {}));
  if (!e) throw std::runtime_error(e.error().text());
  for (auto _ : state) {
    auto m = rt().block_on((*e)->bestmove(kPositions[0], 300, std::nullopt));
    if (!m || *m) state.SkipWithError("the search was answered");
  }
  rt().block_on((*e)->stop());
  std::filesystem::remove(script);
}

BENCHMARK(Repoint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FreshStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BestmoveRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MoveBudget)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
