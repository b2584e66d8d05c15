// What the routes add to the store calls they wrap, on a large database:
// each pair runs the store call alone (BM_Store*) and the same request
// through dispatch on the runtime (BM_Route*), reading parameters, taking
// the active database and building the JSON answer included. Each runs
// once untimed first, so both find the file's pages in memory. BM_Worker*
// makes the store call on a runtime worker, where the routes make it. The explorer
// is measured after 1. e4 and at the start position through a rating
// filter (the unfiltered start position is cached by the route); the list
// as its newest page and a player's page; the search as an exact position
// and a broad pattern.
// MAROLIN_BENCH_DB names an imported database (bench/db_query_bench.sh
// makes one). It is read in place and never changed
// (support/overlay_backend.h): the manager takes it as its main database,
// living in a scratch folder (MAROLIN_BENCH_DIR, default /tmp) where its
// puzzle database is made.
// Without it the program says so and runs nothing.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/query.h"
#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/json_text.h"
#include "server/json_views.h"
#include "server/router.h"
#include "store/explorer.h"
#include "store/game_list.h"
#include "store/position_search.h"

#include "support/db_internals.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAfterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

struct World {
  runtime::Runtime rt;
  server::Shared app;
};

std::unique_ptr<World>& world() {
  static std::unique_ptr<World> w;
  return w;
}

store::Db& db() { return *world()->app->db(); }

// One request through dispatch, timed on the runtime worker that runs it
// (the hop from the benchmark's thread onto the runtime is not the
// route's). The body arrives as the page's does: read from its text.
runtime::Task<server::RouteResult> timed_dispatch(const std::string& method, const std::string& path,
                                                  std::optional<json> body, double& seconds) {
  const auto begin = std::chrono::steady_clock::now();
  server::RouteResult answer = co_await server::dispatch(world()->app, method, path, std::move(body));
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  co_return answer;
}

void route(benchmark::State& state, const std::string& method, const std::string& path, std::optional<json> body) {
  if (body) body = json::parse(body->dump());
  double seconds = 0;
  // Warm: the first call reads the pages it needs from disk.
  (void)world()->rt.block_on(timed_dispatch(method, path, body, seconds));
  for (auto _ : state) {
    auto answer = world()->rt.block_on(timed_dispatch(method, path, body, seconds));
    if (!answer) return state.SkipWithError(answer.error().c_str());
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(answer);
  }
}

// A store call made on a runtime worker, as the route makes it, timed
// there: the store's own cost on the thread kind the routes run on.
void on_worker(benchmark::State& state, const std::function<bool()>& call) {
  auto timed = [&]() -> runtime::Task<double> {
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = call();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    co_return ok ? seconds : -1.0;
  };
  (void)world()->rt.block_on(timed());
  for (auto _ : state) {
    const double seconds = world()->rt.block_on(timed());
    if (seconds < 0) return state.SkipWithError("store call failed");
    state.SetIterationTime(seconds);
  }
}

// A store call and the request that wraps it, made one after the other in
// the same task on the same worker, in turn first, and timed each. A call
// on a worker just woken varies from one run to the next by more than the
// route adds; made in pairs, both calls meet the same state of the
// machine. The time is the request's; `store_us` is the store call's and
// `added_pct` what the request adds to it.
void paired(benchmark::State& state, const std::function<bool()>& call, const std::string& method,
            const std::string& path, std::optional<json> body = std::nullopt) {
  if (body) body = json::parse(body->dump());
  auto timed = [&](bool route_first) -> runtime::Task<std::pair<double, double>> {
    using Clock = std::chrono::steady_clock;
    double store_s = -1;
    double route_s = -1;
    for (int turn = 0; turn < 2; ++turn) {
      // The body is copied before the clock starts, as the page's request
      // arrives already read.
      std::optional<json> request = (turn == 0) == route_first ? body : std::nullopt;
      const auto begin = Clock::now();
      if ((turn == 0) == route_first) {
        server::RouteResult answer = co_await server::dispatch(world()->app, method, path, std::move(request));
        route_s = answer ? std::chrono::duration<double>(Clock::now() - begin).count() : -1.0;
        benchmark::DoNotOptimize(answer);
      } else {
        const bool ok = call();
        store_s = ok ? std::chrono::duration<double>(Clock::now() - begin).count() : -1.0;
      }
    }
    co_return std::pair{store_s, route_s};
  };
  (void)world()->rt.block_on(timed(false));
  double store_total = 0;
  double route_total = 0;
  bool route_first = false;
  for (auto _ : state) {
    const auto [store_s, route_s] = world()->rt.block_on(timed(route_first));
    if (store_s < 0 || route_s < 0) return state.SkipWithError("a call failed");
    route_first = !route_first;
    store_total += store_s;
    route_total += route_s;
    state.SetIterationTime(route_s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_us"] = store_total / n * 1e6;
  state.counters["added_pct"] = (route_total / store_total - 1) * 100;
}

// The router's own cost: a route that reads no database.
void BM_RouteBaselineProgress(benchmark::State& state) { route(state, "GET", "/api/import/progress", std::nullopt); }

// The explorer, after 1. e4 over all games and at the start through a
// rating filter.
void BM_StoreExploreAfterE4(benchmark::State& state) {
  (void)store::explore(db(), kAfterE4);
  for (auto _ : state) {
    auto rows = store::explore(db(), kAfterE4);
    if (!rows) return state.SkipWithError(rows.error().to_string().c_str());
    benchmark::DoNotOptimize(rows);
  }
}
bool explore_after_e4() { return store::explore(db(), kAfterE4).has_value(); }
void BM_WorkerExploreAfterE4(benchmark::State& state) { on_worker(state, explore_after_e4); }
void BM_RouteExploreAfterE4(benchmark::State& state) { route(state, "POST", "/api/explore", json{{"fen", kAfterE4}}); }
void BM_PairedExploreAfterE4(benchmark::State& state) {
  paired(state, explore_after_e4, "POST", "/api/explore", json{{"fen", kAfterE4}});
}

void BM_StoreExploreStartRated(benchmark::State& state) {
  (void)store::game_ids_for_filter(db(), store::GamesQuery{store::GamesQuery::TopRated{2400}});
  for (auto _ : state) {
    auto ids = store::game_ids_for_filter(db(), store::GamesQuery{store::GamesQuery::TopRated{2400}});
    if (!ids) return state.SkipWithError(ids.error().to_string().c_str());
    auto rows = store::explore_filtered(db(), kStart, &*ids);
    if (!rows) return state.SkipWithError(rows.error().to_string().c_str());
    benchmark::DoNotOptimize(rows);
  }
}
bool explore_start_rated() {
  auto ids = store::game_ids_for_filter(db(), store::GamesQuery{store::GamesQuery::TopRated{2400}});
  return ids && store::explore_filtered(db(), kStart, &*ids).has_value();
}
void BM_WorkerExploreStartRated(benchmark::State& state) { on_worker(state, explore_start_rated); }
void BM_RouteExploreStartRated(benchmark::State& state) {
  route(state, "POST", "/api/explore", json{{"fen", kStart}, {"min_elo", 2400}});
}
void BM_PairedExploreStartRated(benchmark::State& state) {
  paired(state, explore_start_rated, "POST", "/api/explore", json{{"fen", kStart}, {"min_elo", 2400}});
}

// The game list.
void list(benchmark::State& state, const store::GamesQuery& selector) {
  (void)store::list_games(db(), selector, 0, 50);
  for (auto _ : state) {
    auto page = store::list_games(db(), selector, 0, 50);
    if (!page) return state.SkipWithError(page.error().to_string().c_str());
    benchmark::DoNotOptimize(page);
  }
}
void BM_StoreGamesRecent(benchmark::State& state) { list(state, store::GamesQuery{store::GamesQuery::Recent{}}); }
bool games_recent() { return store::list_games(db(), store::GamesQuery{store::GamesQuery::Recent{}}, 0, 50).has_value(); }
void BM_WorkerGamesRecent(benchmark::State& state) { on_worker(state, games_recent); }
void BM_RouteGamesRecent(benchmark::State& state) { route(state, "GET", "/api/games?limit=50", std::nullopt); }
void BM_PairedGamesRecent(benchmark::State& state) {
  paired(state, games_recent, "GET", "/api/games?limit=50");
}
// The newest page's answer text alone: the part of the route that
// writes the rows the store call gave.
void BM_TextGamesRecent(benchmark::State& state) {
  auto page = store::list_games(db(), store::GamesQuery{store::GamesQuery::Recent{}}, 0, 50);
  if (!page) return state.SkipWithError(page.error().to_string().c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = server::game_list_text(*page);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_StoreGamesPlayer(benchmark::State& state) {
  list(state, *server::explore_filter_query("Player 26", "", "", "", "", 0));
}
bool games_player() {
  return store::list_games(db(), *server::explore_filter_query("Player 26", "", "", "", "", 0), 0, 50).has_value();
}
void BM_WorkerGamesPlayer(benchmark::State& state) { on_worker(state, games_player); }
void BM_RouteGamesPlayer(benchmark::State& state) { route(state, "GET", "/api/games?player=Player%2026&limit=50", std::nullopt); }
void BM_PairedGamesPlayer(benchmark::State& state) {
  paired(state, games_player, "GET", "/api/games?player=Player%2026&limit=50");
}

// Position search.
const json kExact = {{"kind", "exact_position"}, {"fen", kAfterE4}};
const json kBroad = {{"kind", "pattern"}, {"pieces", {{{"role", "king"}, {"color", "white"}, {"square", "g1"}}}}};

void search(benchmark::State& state, const json& text) {
  auto query = core::read_query(text);
  if (!query) return state.SkipWithError(query.error().c_str());
  (void)store::query_filtered_sorted(db(), *query, nullptr, 0, 50, false);
  for (auto _ : state) {
    auto r = store::query_filtered_sorted(db(), *query, nullptr, 0, 50, false);
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
}
void BM_StoreQueryExact(benchmark::State& state) { search(state, kExact); }
bool query_exact() {
  static const core::Query query = core::read_query(kExact).value();
  return store::query_filtered_sorted(db(), query, nullptr, 0, 50, false).has_value();
}
void BM_WorkerQueryExact(benchmark::State& state) { on_worker(state, query_exact); }
void BM_RouteQueryExact(benchmark::State& state) { route(state, "POST", "/api/query", json{{"query", kExact}}); }
void BM_PairedQueryExact(benchmark::State& state) {
  paired(state, query_exact, "POST", "/api/query", json{{"query", kExact}});
}
void BM_StoreQueryPattern(benchmark::State& state) { search(state, kBroad); }
bool query_pattern() {
  static const core::Query query = core::read_query(kBroad).value();
  return store::query_filtered_sorted(db(), query, nullptr, 0, 50, false).has_value();
}
void BM_WorkerQueryPattern(benchmark::State& state) { on_worker(state, query_pattern); }
void BM_RouteQueryPattern(benchmark::State& state) { route(state, "POST", "/api/query", json{{"query", kBroad}}); }
void BM_PairedQueryPattern(benchmark::State& state) {
  paired(state, query_pattern, "POST", "/api/query", json{{"query", kBroad}});
}

BENCHMARK(BM_RouteBaselineProgress)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreExploreAfterE4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerExploreAfterE4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteExploreAfterE4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedExploreAfterE4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreExploreStartRated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerExploreStartRated)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteExploreStartRated)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedExploreStartRated)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreGamesRecent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerGamesRecent)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteGamesRecent)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedGamesRecent)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextGamesRecent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreGamesPlayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkerGamesPlayer)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouteGamesPlayer)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairedGamesPlayer)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreQueryExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerQueryExact)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteQueryExact)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedQueryExact)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreQueryPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkerQueryPattern)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteQueryPattern)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedQueryPattern)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("MAROLIN_BENCH_DB");
  if (!path || !*path) {
    std::fprintf(stderr, "routes_query_bench: set MAROLIN_BENCH_DB to an imported database (bench/routes_query_bench.sh)\n");
    return 0;
  }
  auto db = store::DbInternals::open_in_place(path);
  if (!db) {
    std::fprintf(stderr, "routes_query_bench: %s\n", db.error().to_string().c_str());
    return 1;
  }
  const char* base = std::getenv("MAROLIN_BENCH_DIR");
  std::string pattern = (fs::path(base && *base ? base : "/tmp") / "marolin-routes-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("routes_query_bench: mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  auto manager = server::DbManager::over_open_main(folder / "chess.zelk", folder / "chess.collections", *std::move(db));
  if (!manager) {
    std::fprintf(stderr, "routes_query_bench: %s\n", manager.error().c_str());
    return 1;
  }
  world() = std::make_unique<World>();
  world()->app = server::make_app_state(*std::move(manager),
                                        engine::EngineState{{}, folder / "engines.json", std::nullopt},
                                        folder / "chess.nets", world()->rt.executor());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world().reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
