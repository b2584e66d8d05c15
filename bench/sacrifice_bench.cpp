// The sacrifice finder on an imported game database: the scan with the
// route's default settings against a plain replay of the same stored move
// bytes (walk_positions, one read transaction, nothing else), and the list
// (unfiltered, and with an opening filter) and the offer histogram on the
// candidates the scan stored. The database is named by MAROLIN_BENCH_DB
// (bench/sacrifice_bench.sh names the one db_query_bench.sh imports);
// without it the program says so and runs nothing. With
// MAROLIN_BENCH_IN_PLACE=1 the file is opened read-only and the scan's
// writes stay in memory (see support/overlay_backend.h), where the list and
// the histogram that run after it in the same process find them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/replay.h"
#include "openings/catalog.h"
#include "store/db.h"
#include "store/internal/game_summary.h"
#include "store/internal/tables.h"
#include "store/sacrifice_list.h"
#include "store/sacrifice_scan.h"
#include "zelk/builder.h"
#include "zelk/read_transaction.h"

#include "support/overlay_backend.h"
#include "support/db_internals.h"

namespace {

std::shared_ptr<store::Db>& database() {
  static std::shared_ptr<store::Db> db;
  return db;
}

// Calls `fn` with the move bytes of every stored game, in id order; false
// (after marking the benchmark failed) when a read fails.
template <class Fn>
bool for_each_game(benchmark::State& state, Fn&& fn) {
  auto txn = store::DbInternals::store(*database()).begin_read();
  if (!txn) return state.SkipWithError("begin_read"), false;
  auto table = txn->open_table(store::tables::kGames);
  if (!table) return state.SkipWithError("games"), false;
  auto range = table->iter();
  if (!range) return state.SkipWithError("iter"), false;
  while (true) {
    auto row = range->next();
    if (!row) return state.SkipWithError("next"), false;
    if (!*row) return true;
    auto bytes = (*row)->second.value();
    if (!bytes) return state.SkipWithError("value"), false;
    auto game = store::read_game_summary(*bytes);
    if (!game) return state.SkipWithError("record"), false;
    fn(game->moves);
  }
}

void BM_ReplayWalkPositions(benchmark::State& state) {
  uint64_t games = 0, plies = 0;
  for (auto _ : state) {
    games = plies = 0;
    const bool read = for_each_game(state, [&](const auto& moves) {
      ++games;
      core::walk_positions(moves, [&](uint32_t, const rules::Chess& pos) {
        benchmark::DoNotOptimize(&pos);
        ++plies;
        return true;
      });
    });
    if (!read) return;
  }
  state.counters["games"] = double(games);
  state.counters["games/s"] = benchmark::Counter(double(games), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["plies"] = double(plies);
}

// The opening of every stored game named from its moves, on one thread:
// what the opening filter pays per game on an unclassified database.
void BM_ClassifyGames(benchmark::State& state) {
  uint64_t games = 0, named = 0;
  for (auto _ : state) {
    games = named = 0;
    const bool read = for_each_game(state, [&](const auto& moves) {
      ++games;
      named += openings::classify(moves).has_value();
    });
    if (!read) return;
  }
  state.counters["games"] = double(games);
  state.counters["named"] = double(named);
  state.counters["games/s"] = benchmark::Counter(double(games), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SacrificeScan(benchmark::State& state) {
  uint64_t found = 0, games = 0;
  for (auto _ : state) {
    auto n = store::scan_sacrifice_candidates(*database(), store::SacScanConfig{}, [&](uint64_t visited) {
      games = visited;
      return true;
    });
    if (!n) return state.SkipWithError(n.error().to_string().c_str());
    found = *n;
  }
  state.counters["candidates"] = double(found);
  state.counters["games/s"] = benchmark::Counter(double(games), benchmark::Counter::kIsIterationInvariantRate);
}

void list(benchmark::State& state, const store::SacFilter& filter) {
  uint64_t total = 0;
  for (auto _ : state) {
    auto page = store::list_sacrifices_filtered(*database(), filter);
    if (!page) return state.SkipWithError(page.error().to_string().c_str());
    total = page->total;
    benchmark::DoNotOptimize(page);
  }
  state.counters["total"] = double(total);
}

void BM_SacrificeList(benchmark::State& state) { list(state, store::SacFilter{}); }

void BM_SacrificeListOpening(benchmark::State& state) {
  store::SacFilter filter;
  filter.opening = "gambit";
  list(state, filter);
}

void BM_SacrificeHistogram(benchmark::State& state) {
  size_t combos = 0;
  for (auto _ : state) {
    auto counts = store::sacrifice_offer_histogram(*database(), store::SacFilter{});
    if (!counts) return state.SkipWithError(counts.error().to_string().c_str());
    combos = counts->size();
    benchmark::DoNotOptimize(counts);
  }
  state.counters["combos"] = double(combos);
}

BENCHMARK(BM_ReplayWalkPositions)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ClassifyGames)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SacrificeScan)->Unit(benchmark::kMillisecond)->Iterations(1);
// The list and the histogram hand their costly parts to oneTBB's pool: their
// CPU time is the process's, beside the time on the clock.
BENCHMARK(BM_SacrificeList)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SacrificeListOpening)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SacrificeHistogram)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("MAROLIN_BENCH_DB");
  if (!path || !*path) {
    std::fprintf(stderr, "sacrifice_bench: set MAROLIN_BENCH_DB to an imported database (bench/sacrifice_bench.sh)\n");
    return 0;
  }
  const char* in_place = std::getenv("MAROLIN_BENCH_IN_PLACE");
  auto db = [&]() -> store::Result<std::shared_ptr<store::Db>> {
    if (!in_place || std::string(in_place) != "1") return store::Db::open(path);
    auto builder = zelk::Database::builder();
    builder.set_cache_size(store::kCacheBytes);
    auto backend = bench::OverlayBackend::open(path);
    if (!backend) {
      return base::fail(store::Error(zelk::StorageError::io(backend.error().code, backend.error().message)));
    }
    auto opened = builder.create_with_backend(std::move(*backend));
    if (!opened) return base::fail(store::Error(std::move(opened).error()));
    return store::DbInternals::from_store(std::move(*opened));
  }();
  if (!db) {
    std::fprintf(stderr, "sacrifice_bench: %s\n", db.error().to_string().c_str());
    return 1;
  }
  database() = *db;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  database().reset();
  return 0;
}
