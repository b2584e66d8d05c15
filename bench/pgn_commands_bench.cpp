// Costs of the desktop's file commands against what they cannot avoid:
// - Preview/Command: preview_pgn_file through the command handler on a large
//   PGN file (MAROLIN_BENCH_PREVIEW_PGN, default
//   /tmp/marolin-bench/preview.pgn; write one with bench/gen_pgn.sh), and
//   Preview/ReadAlone: the same file read game by game with our PGN reader
//   and nothing else. Only 500 games become JSON, so the two should be close.
// - OpenDatabase/Command: open_database switching a running program to a
//   large database (MAROLIN_BENCH_SWITCH_DB, default
//   /tmp/i33/bench/query-1000000.zelk), timed to its answer, and
//   OpenDatabase/OpenAlone: DbManager::open_main of the same file. The file
//   is reached through a link in a folder of our own, so the puzzle database
//   and folders that an open makes beside the main file land there, not
//   beside the shared file. Run these under the file's flock (the store
//   locks an open file; other programs may be using it).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "pgn/game_reader.h"
#include "server/db_manager.h"
#include "server/pgn_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "marolin-cmd-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
  return pattern;
}

struct Core {
  explicit Core(const fs::path& data) {
    app::StartPlan plan = app::plan_start({}, data, data);
    app::Host host;
    host.exit_now = [](int code) { std::_Exit(code); };
    program = app::App::start(std::move(plan), std::move(host));
    program->wait_for_open_worker();
  }
  std::pair<bool, std::string> call(std::string name, const nlohmann::json& args) {
    std::promise<std::pair<bool, std::string>> promise;
    auto answer = promise.get_future();
    program->handle(app::CommandCall{std::move(name), args.dump(), nullptr,
                                     app::Resolver([&promise](bool ok, std::string text) {
                                       promise.set_value({ok, std::move(text)});
                                     })});
    return answer.get();
  }
  std::unique_ptr<app::App> program;
};

struct Folder {
  Folder() : path(temp_folder()) {}
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

Folder& folder() {
  static Folder f;
  return f;
}

Core& core() {
  static Core c(folder().path / "data");
  return c;
}

// The large database, through a link in our own folder.
fs::path linked_db() {
  const fs::path link = folder().path / "big" / "big.zelk";
  if (!fs::exists(link)) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(env_or("MAROLIN_BENCH_SWITCH_DB", "/tmp/i33/bench/query-1000000.zelk"), link);
  }
  return link;
}

void Preview_Command(benchmark::State& state) {
  const std::string file = env_or("MAROLIN_BENCH_PREVIEW_PGN", "/tmp/marolin-bench/preview.pgn");
  if (!fs::exists(file)) return state.SkipWithError(("no PGN file at " + file).c_str());
  Core& c = core();
  for (auto _ : state) {
    auto [ok, text] = c.call("preview_pgn_file", {{"path", file}});
    if (!ok) return state.SkipWithError(text.c_str());
    benchmark::DoNotOptimize(text.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
}

void Preview_ReadAlone(benchmark::State& state) {
  const std::string file = env_or("MAROLIN_BENCH_PREVIEW_PGN", "/tmp/marolin-bench/preview.pgn");
  if (!fs::exists(file)) return state.SkipWithError(("no PGN file at " + file).c_str());
  for (auto _ : state) {
    auto source = server::open_pgn(file);
    if (!source) return state.SkipWithError(source.error().text.c_str());
    pgn::GameReader reader(**source);
    uint64_t games = 0;
    for (;;) {
      auto g = reader.next_game();
      if (!g || !*g) break;
      ++games;
    }
    benchmark::DoNotOptimize(games);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
}

void OpenDatabase_Command(benchmark::State& state) {
  Core& c = core();
  const fs::path big = linked_db();
  const fs::path small = folder().path / "data" / "chess.zelk";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto [ok, text] = c.call("open_database", {{"path", big.string()}});
    const auto t1 = Clock::now();
    if (!ok) return state.SkipWithError(text.c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Back to the small one, untimed: closes the large database again.
    auto [back, why] = c.call("open_database", {{"path", small.string()}});
    if (!back) return state.SkipWithError(why.c_str());
  }
}

void OpenDatabase_OpenAlone(benchmark::State& state) {
  const fs::path big = linked_db();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto manager = server::DbManager::open_main(big, app::collections_path_for(big));
    const auto t1 = Clock::now();
    if (!manager) return state.SkipWithError(manager.error().c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

BENCHMARK(Preview_ReadAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Preview_Command)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(OpenDatabase_OpenAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(OpenDatabase_Command)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
