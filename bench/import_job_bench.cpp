// The PGN import job as the page sees it: a starter claims the import
// slot, counts the games into `total` and spawns the job into a fresh main
// database; the page's poll of GET /api/import/progress through dispatch
// (every 20 ms) notices the end. Games per second over that span, with the
// count's own time beside it. The file is named by MAROLIN_BENCH_PGN
// (bench/import_job_vs_tool.sh generates one and runs marolin-tool import
// on it in the same run); without it the program says so and runs nothing.
// Each iteration imports into a new folder under MAROLIN_BENCH_DIR
// (default /tmp), removed afterwards.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/import_job.h"
#include "server/jobs.h"
#include "server/pgn_files.h"
#include "server/router.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string& pgn_path() {
  static std::string path;
  return path;
}

fs::path fresh_folder() {
  const char* base = std::getenv("MAROLIN_BENCH_DIR");
  std::string pattern = (fs::path(base && *base ? base : "/tmp") / "marolin-importjob-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void BM_ImportJobThroughDispatch(benchmark::State& state) {
  uint64_t games = 0;
  double count_seconds = 0;
  double seconds = 0;
  for (auto _ : state) {
    const fs::path folder = fresh_folder();
    if (folder.empty()) return state.SkipWithError("mkdtemp failed");
    {
      runtime::Runtime rt;
      auto manager = server::DbManager::open_main(folder / "chess.zelk", folder / "chess.collections");
      if (!manager) return state.SkipWithError(manager.error().c_str());
      server::Shared app = server::make_app_state(*std::move(manager),
                                                  engine::EngineState{{}, folder / "engines.json", std::nullopt},
                                                  folder / "chess.nets", rt.executor());
      const auto started = Clock::now();
      auto claim = server::claim_job(app->import, server::kImportRunning);
      if (!claim) return state.SkipWithError(claim.error().c_str());
      claim->record().reset();
      auto target = server::resolve_import_target(*app, std::nullopt, false);
      if (!target) return state.SkipWithError(target.error().c_str());
      const auto total = server::count_pgn_file(pgn_path());
      if (!total) return state.SkipWithError(total.error().text.c_str());
      claim->record().total.store(*total);
      const auto counted = Clock::now();
      server::spawn_import_job(app, *std::move(claim), server::PgnFile{pgn_path(), false}, std::move(target->db),
                               target->name, target->was_empty);
      nlohmann::json progress;
      for (;;) {
        auto answer = rt.block_on(server::dispatch(app, "GET", "/api/import/progress", std::nullopt));
        if (!answer) return state.SkipWithError(answer.error().c_str());
        nlohmann::json value = answer->value();
        if (value["done"] == true) {
          progress = std::move(value);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const auto finished = Clock::now();
      if (!progress["error"].is_null()) return state.SkipWithError(progress["error"].dump().c_str());
      games = progress["result"]["games"].get<uint64_t>();
      count_seconds = std::chrono::duration<double>(counted - started).count();
      seconds = std::chrono::duration<double>(finished - started).count();
      state.SetIterationTime(seconds);
      app->jobs.wait_idle(std::chrono::minutes(1));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  state.counters["games"] = double(games);
  state.counters["count_s"] = count_seconds;
  state.counters["games_per_s"] = seconds > 0 ? double(games) / seconds : 0.0;
}

BENCHMARK(BM_ImportJobThroughDispatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("MAROLIN_BENCH_PGN");
  if (!path || !*path) {
    std::fprintf(stderr, "import_job_bench: set MAROLIN_BENCH_PGN to a PGN file (bench/import_job_vs_tool.sh)\n");
    return 0;
  }
  pgn_path() = path;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
