// The sacrifice review routes as the page calls them, through dispatch on
// the shared state: GET /api/sacrifices unfiltered and with an opening
// filter, and GET /api/sacrifices/histogram, each on the candidates a scan
// stored in the database. The database is named by MAROLIN_BENCH_DB and
// opened as the main database of a manager (the puzzle database and the
// collections folder are made beside it when missing), so it must be a
// copy that may be written: bench/sacrifice_routes_bench.sh makes one from
// the benchmark database of db_query_bench.sh and scans it first. Without
// the variable the program says so and runs nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/db_manager.h"
#include "server/router.h"

namespace {

struct Served {
  runtime::Runtime rt;
  server::Shared state;
};

std::unique_ptr<Served>& served() {
  static std::unique_ptr<Served> s;
  return s;
}

// Times one route; `count` names the answer's list whose length is shown.
void route(benchmark::State& state, const std::string& path, const char* count) {
  Served& s = *served();
  double rows = 0, total = 0;
  for (auto _ : state) {
    auto answer = s.rt.block_on(server::dispatch(s.state, "GET", path, std::nullopt));
    if (!answer) return state.SkipWithError(answer.error().c_str());
    const nlohmann::json value = answer->value();
    rows = double(value[count].size());
    if (value.contains("total")) total = value["total"].get<double>();
    benchmark::DoNotOptimize(answer);
  }
  state.counters[count] = rows;
  if (total > 0) state.counters["total"] = total;
}

void BM_RouteSacrificeList(benchmark::State& state) { route(state, "/api/sacrifices", "hits"); }

void BM_RouteSacrificeListOpening(benchmark::State& state) {
  route(state, "/api/sacrifices?opening=gambit", "hits");
}

void BM_RouteSacrificeHistogram(benchmark::State& state) {
  route(state, "/api/sacrifices/histogram", "combos");
}

// The route runs on a runtime worker, not on the timing thread: its CPU
// time is the process's.
BENCHMARK(BM_RouteSacrificeList)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RouteSacrificeListOpening)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RouteSacrificeHistogram)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("MAROLIN_BENCH_DB");
  if (!path || !*path) {
    std::fprintf(stderr,
                 "sacrifice_routes_bench: set MAROLIN_BENCH_DB to a scanned copy of a database "
                 "(bench/sacrifice_routes_bench.sh)\n");
    return 0;
  }
  const std::filesystem::path main(path);
  if (!std::filesystem::exists(main)) {
    std::fprintf(stderr, "sacrifice_routes_bench: %s does not exist\n", path);
    return 1;
  }
  auto manager = server::DbManager::open_main(main, main.parent_path() / "bench.collections");
  if (!manager) {
    std::fprintf(stderr, "sacrifice_routes_bench: %s\n", manager.error().c_str());
    return 1;
  }
  served() = std::make_unique<Served>();
  served()->state =
      server::make_app_state(*std::move(manager),
                             engine::EngineState{{}, main.parent_path() / "bench-engines.json", std::nullopt},
                             main.parent_path() / "bench.nets", served()->rt.executor());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  served().reset();
  return 0;
}
