// Puzzle requests on an imported puzzle database, through the answers the
// routes give (JSON included): an unfiltered draw, a draw under a theme on
// about half the puzzles with a 200-point rating window, the facets of that
// filter, and the puzzles through the starting position of a stored puzzle.
// The database is named by MAROLIN_PUZZLE_DB (bench/puzzle_bench.sh
// imports one), opened as it is; the theme by MAROLIN_PUZZLE_THEME
// (default "advantage"). Each benchmark reports its median as p50_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/puzzle_json.h"
#include "store/db.h"

namespace {

std::shared_ptr<store::Db> database() {
  static std::shared_ptr<store::Db> db = [] {
    const char* path = std::getenv("MAROLIN_PUZZLE_DB");
    if (!path) return std::shared_ptr<store::Db>();
    auto opened = store::Db::open(path);
    return opened ? *opened : std::shared_ptr<store::Db>();
  }();
  return db;
}

std::string theme() {
  const char* t = std::getenv("MAROLIN_PUZZLE_THEME");
  return t ? t : "advantage";
}

// Runs `request` once per iteration, timing each, and reports the median.
template <class Request>
void timed(benchmark::State& state, Request&& request) {
  if (!database()) return state.SkipWithError("MAROLIN_PUZZLE_DB names no puzzle database");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = request();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answer) return state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
}

const store::PuzzleFilter& window_filter() {
  // 1400-1599: 200 points around the middle of the ratings.
  static const store::PuzzleFilter f = server::puzzle_filter_from_query(theme(), "1400", "1599");
  return f;
}

void BM_RandomUnfiltered(benchmark::State& state) {
  timed(state, [] { return server::random_puzzle_answer(*database(), store::PuzzleFilter{}); });
}
BENCHMARK(BM_RandomUnfiltered)->Unit(benchmark::kMicrosecond);

void BM_RandomThemeWindow(benchmark::State& state) {
  timed(state, [] { return server::random_puzzle_answer(*database(), window_filter()); });
  if (database()) {
    auto [total, facets] = database()->puzzle_facets(window_filter()).value();
    state.counters["matches"] = double(total);
    state.counters["theme_puzzles"] = double(database()->puzzle_candidates({{theme()}}).value()->size());
  }
}
BENCHMARK(BM_RandomThemeWindow)->Unit(benchmark::kMillisecond);

void BM_FacetsThemeWindow(benchmark::State& state) {
  timed(state, [] { return server::puzzle_facets_answer(*database(), window_filter()); });
}
BENCHMARK(BM_FacetsThemeWindow)->Unit(benchmark::kMillisecond);

void BM_FindPuzzleStart(benchmark::State& state) {
  if (!database()) return state.SkipWithError("MAROLIN_PUZZLE_DB names no puzzle database");
  // The starting positions of a hundred drawn puzzles, searched in turn.
  std::vector<std::string> fens;
  for (int i = 0; i < 100; ++i) {
    auto drawn = database()->random_puzzle().value();
    if (drawn) fens.push_back(drawn->second.fen);
  }
  if (fens.empty()) return state.SkipWithError("the puzzle database is empty");
  size_t next = 0, hits = 0;
  timed(state, [&] {
    auto answer = server::find_puzzles_answer(*database(), fens[next++ % fens.size()], 20);
    if (answer) hits += (*answer)["total"].get<size_t>();
    return answer;
  });
  state.counters["hits_per_find"] = benchmark::Counter(double(hits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindPuzzleStart)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
