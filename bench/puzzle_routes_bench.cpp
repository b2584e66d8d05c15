// The puzzle routes as the page reaches them: each request goes through the
// router's dispatch on the runtime, on a state whose puzzle database is the
// imported one, and the caller waits for the answer. Measured: an
// unfiltered draw, a draw under a theme on about half the puzzles with a
// 200-point rating window, the facets of that filter, and the puzzles
// through the starting position of a stored puzzle. MAROLIN_PUZZLE_DB names
// the imported database (bench/puzzle_bench.sh makes one), which is linked
// into a fresh folder beside an empty main database; MAROLIN_PUZZLE_THEME
// names the theme (default "advantage"). Each benchmark reports its median
// as p50_ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/router.h"

namespace {

namespace fs = std::filesystem;

std::string theme() {
  const char* t = std::getenv("MAROLIN_PUZZLE_THEME");
  return t ? t : "advantage";
}

// The runtime and a state over a folder whose puzzle database is the
// imported one; empty with the reason when it cannot be set up.
struct Setup {
  std::unique_ptr<runtime::Runtime> rt;
  server::Shared state;
  std::string failure;
  fs::path folder;

  ~Setup() {
    state.reset();
    rt.reset();
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

Setup& setup() {
  static const std::unique_ptr<Setup> s = [] {
    auto holder = std::make_unique<Setup>();
    Setup& out = *holder;
    const char* db = std::getenv("MAROLIN_PUZZLE_DB");
    if (!db) {
      out.failure = "MAROLIN_PUZZLE_DB names no puzzle database";
      return holder;
    }
    std::string templ = (fs::temp_directory_path() / "marolin-puzzle-routes-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
      out.failure = "mkdtemp failed";
      return holder;
    }
    out.folder = templ;
    const fs::path main = out.folder / "chess.zelk";
    std::error_code ec;
    fs::create_hard_link(db, server::puzzles_path_for(main), ec);
    if (ec) fs::create_symlink(fs::absolute(db), server::puzzles_path_for(main), ec);
    if (ec) {
      out.failure = "cannot link the puzzle database: " + ec.message();
      return holder;
    }
    auto manager = server::DbManager::open_main(main, out.folder / "chess.collections");
    if (!manager) {
      out.failure = manager.error();
      return holder;
    }
    out.rt = std::make_unique<runtime::Runtime>();
    out.state = server::make_app_state(*std::move(manager),
                                       engine::EngineState{{}, out.folder / "engines.json", std::nullopt},
                                       out.folder / "chess.nets", out.rt->executor());
    return holder;
  }();
  return *s;
}

server::RouteResult get(const std::string& path) {
  Setup& s = setup();
  return s.rt->block_on(server::dispatch(s.state, "GET", path, std::nullopt));
}

// Sends the request `path_of()` once per iteration, timing each, and
// reports the median.
template <class PathOf>
void timed(benchmark::State& state, PathOf&& path_of) {
  if (!setup().failure.empty()) return state.SkipWithError(setup().failure.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const std::string path = path_of();
    const auto start = std::chrono::steady_clock::now();
    auto answer = get(path);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!answer) return state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
}

std::string window_query() { return "themes=" + theme() + "&min_rating=1400&max_rating=1599"; }

void BM_RouteRandomUnfiltered(benchmark::State& state) {
  timed(state, [] { return std::string("/api/puzzles/random"); });
}
BENCHMARK(BM_RouteRandomUnfiltered)->Unit(benchmark::kMicrosecond);

void BM_RouteRandomThemeWindow(benchmark::State& state) {
  timed(state, [] { return "/api/puzzles/random?" + window_query(); });
  if (setup().failure.empty()) {
    auto theme_only = get("/api/puzzles/facets?themes=" + theme());
    auto window = get("/api/puzzles/facets?" + window_query());
    if (theme_only && window) {
      state.counters["theme_puzzles"] = theme_only->value()["total"].get<double>();
      state.counters["matches"] = window->value()["total"].get<double>();
    }
  }
}
BENCHMARK(BM_RouteRandomThemeWindow)->Unit(benchmark::kMillisecond);

void BM_RouteFacetsThemeWindow(benchmark::State& state) {
  timed(state, [] { return "/api/puzzles/facets?" + window_query(); });
}
BENCHMARK(BM_RouteFacetsThemeWindow)->Unit(benchmark::kMillisecond);

// The query-string form of a FEN: spaces as "+", "/" left as it is.
std::string query_fen(const std::string& fen) {
  std::string out;
  for (char c : fen) out += c == ' ' ? '+' : c;
  return out;
}

void BM_RouteFindPuzzleStart(benchmark::State& state) {
  if (!setup().failure.empty()) return state.SkipWithError(setup().failure.c_str());
  // The starting positions of a hundred drawn puzzles, searched in turn.
  std::vector<std::string> fens;
  for (int i = 0; i < 100; ++i) {
    auto drawn = get("/api/puzzles/random");
    if (drawn) fens.push_back(query_fen(drawn->value()["fen"].get<std::string>()));
  }
  if (fens.empty()) return state.SkipWithError("the puzzle database is empty");
  size_t next = 0;
  timed(state, [&] { return "/api/puzzles/find?fen=" + fens[next++ % fens.size()]; });
}
BENCHMARK(BM_RouteFindPuzzleStart)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
