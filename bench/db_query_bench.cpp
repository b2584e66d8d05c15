// Query latencies on an imported game database: the opening explorer at the
// start position (every game read, no application cache), after 1.e4, at a
// deep position and at the start through a rating filter; exact-position
// search; a broad pattern (white king on g1), a rare pattern and a material
// query; a first page of the game list, its last page (every row before it
// stepped over) and the one full scan of the game filters (an opening text
// without an ECO code). The database is named by
// MAROLIN_BENCH_DB (bench/db_query_bench.sh imports one); without it the
// program says so and runs nothing. With MAROLIN_BENCH_IN_PLACE=1 the file
// is opened read-only and left untouched (see support/overlay_backend.h).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fen_services.h"
#include "core/query.h"
#include "store/db.h"
#include "store/explorer.h"
#include "store/game_list.h"
#include "store/position_search.h"
#include "zelk/builder.h"

#include "support/overlay_backend.h"
#include "support/db_internals.h"

namespace {

std::shared_ptr<store::Db>& database() {
  static std::shared_ptr<store::Db> db;
  return db;
}

// The position after following the most played move `plies` times from the
// start: deep, yet reached by many games.
std::string popular_line(size_t plies) {
  std::string fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
  for (size_t i = 0; i < plies; ++i) {
    auto rows = store::explore(*database(), fen);
    if (!rows || rows->empty()) return "";
    fen = (*rows)[0].fen;
  }
  return fen;
}

void explore_at(benchmark::State& state, const std::string& fen) {
  if (fen.empty()) return state.SkipWithError("no such position");
  size_t games = 0;
  for (auto _ : state) {
    auto rows = store::explore(*database(), fen);
    if (!rows) return state.SkipWithError(rows.error().to_string().c_str());
    games = 0;
    for (const auto& r : *rows) games += r.count;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["games"] = double(games);
}

void search(benchmark::State& state, const nlohmann::json& json) {
  auto query = core::read_query(json);
  if (!query) return state.SkipWithError(query.error().c_str());
  uint64_t total = 0;
  for (auto _ : state) {
    auto r = store::query_sorted(*database(), *query, 0, 50, false);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    total = r->total;
    benchmark::DoNotOptimize(r);
  }
  state.counters["total"] = double(total);
}

void BM_ExploreStart(benchmark::State& state) {
  explore_at(state, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
}
void BM_ExploreAfterE4(benchmark::State& state) {
  explore_at(state, "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
}
void BM_ExploreDeep(benchmark::State& state) { explore_at(state, popular_line(8)); }

void BM_ExploreStartFiltered(benchmark::State& state) {
  auto ids = store::game_ids_for_filter(*database(), store::GamesQuery{store::GamesQuery::TopRated{2400}});
  if (!ids) return state.SkipWithError(ids.error().to_string().c_str());
  size_t games = 0;
  for (auto _ : state) {
    auto rows = store::explore_filtered(*database(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", &*ids);
    if (!rows) return state.SkipWithError(rows.error().to_string().c_str());
    games = 0;
    for (const auto& r : *rows) games += r.count;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["games"] = double(games);
}

void BM_SearchExact(benchmark::State& state) {
  std::string fen = popular_line(6);
  if (fen.empty()) return state.SkipWithError("no such position");
  search(state, {{"kind", "exact_position"}, {"fen", fen}});
}
void BM_SearchPatternBroad(benchmark::State& state) {
  search(state, {{"kind", "pattern"}, {"pieces", {{{"role", "king"}, {"color", "white"}, {"square", "g1"}}}}});
}
void BM_SearchPatternRare(benchmark::State& state) {
  search(state, {{"kind", "pattern"},
                 {"pieces",
                  {{{"role", "king"}, {"color", "white"}, {"square", "c8"}},
                   {{"role", "queen"}, {"color", "black"}, {"square", "a1"}}}}});
}
void BM_SearchMaterial(benchmark::State& state) {
  // Rooks and pawns: each side has five pawns and two rooks, nothing else.
  nlohmann::json counts = nlohmann::json::array();
  for (const char* color : {"white", "black"}) {
    counts.push_back({{"role", "pawn"}, {"color", color}, {"count", 5}});
    counts.push_back({{"role", "rook"}, {"color", color}, {"count", 2}});
  }
  search(state, {{"kind", "material"}, {"counts", counts}, {"any_color", true}});
}

void BM_ListRecent(benchmark::State& state) {
  for (auto _ : state) {
    auto page = store::list_games(*database(), store::GamesQuery{store::GamesQuery::Recent{}}, 0, 50);
    if (!page) return state.SkipWithError(page.error().to_string().c_str());
    benchmark::DoNotOptimize(page);
  }
}
// The last page of the most recent games: the walk steps over every row
// before it.
void BM_ListRecentLast(benchmark::State& state) {
  auto stats = database()->stats();
  if (!stats) return state.SkipWithError(stats.error().to_string().c_str());
  const size_t offset = stats->games > 50 ? size_t(stats->games - 50) : 0;
  for (auto _ : state) {
    auto page = store::list_games(*database(), store::GamesQuery{store::GamesQuery::Recent{}}, offset, 50);
    if (!page) return state.SkipWithError(page.error().to_string().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.counters["skipped"] = double(offset);
}
void BM_IdsOpeningScan(benchmark::State& state) {
  size_t matched = 0;
  for (auto _ : state) {
    auto ids = store::game_ids_for_filter(*database(), store::GamesQuery{store::GamesQuery::Opening{"dragon"}});
    if (!ids) return state.SkipWithError(ids.error().to_string().c_str());
    matched = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["games"] = double(matched);
}

BENCHMARK(BM_ExploreStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExploreAfterE4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExploreDeep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExploreStartFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPatternBroad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPatternRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchMaterial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecentLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdsOpeningScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("MAROLIN_BENCH_DB");
  if (!path || !*path) {
    std::fprintf(stderr, "db_query_bench: set MAROLIN_BENCH_DB to an imported database (bench/db_query_bench.sh)\n");
    return 0;
  }
  // MAROLIN_BENCH_CACHE_MB opens the file with another page-cache budget
  // than the application's, to show what the budget costs or buys.
  const char* cache_mb = std::getenv("MAROLIN_BENCH_CACHE_MB");
  const char* in_place = std::getenv("MAROLIN_BENCH_IN_PLACE");
  auto db = [&]() -> store::Result<std::shared_ptr<store::Db>> {
    bool overlay = in_place && std::string(in_place) == "1";
    if (!overlay && (!cache_mb || !*cache_mb)) return store::Db::open(path);
    auto builder = zelk::Database::builder();
    builder.set_cache_size(cache_mb && *cache_mb ? std::strtoull(cache_mb, nullptr, 10) << 20 : store::kCacheBytes);
    auto opened = [&]() -> base::Result<std::unique_ptr<zelk::Database>, zelk::DatabaseError> {
      if (!overlay) return builder.create(path);
      auto backend = bench::OverlayBackend::open(path);
      if (!backend)
        return base::fail(zelk::DatabaseError(zelk::StorageError::io(backend.error().code, backend.error().message)));
      return builder.create_with_backend(std::move(*backend));
    }();
    if (!opened) return base::fail(store::Error(std::move(opened).error()));
    return store::DbInternals::from_store(std::move(*opened));
  }();
  if (!db) {
    std::fprintf(stderr, "db_query_bench: %s\n", db.error().to_string().c_str());
    return 1;
  }
  database() = *db;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  database().reset();
  return 0;
}
