// Counting the games of a PGN file for an import's progress total, and
// `grep -c '\[Event '` on the same file in the same run. The file is named
// by MAROLIN_BENCH_PGN; bench/count_vs_grep.sh writes a 1 GB one and runs
// this with the page cache warm.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/pgn_files.h"

extern char** environ;

namespace {

std::string bench_file() {
  const char* path = std::getenv("MAROLIN_BENCH_PGN");
  return path ? path : "/tmp/marolin-bench/count-1g.pgn";
}

// Runs grep on the file and returns its count, or -1 when it failed.
long grep_count(const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string pattern = "\\[Event ";
  char* argv[] = {const_cast<char*>("grep"), const_cast<char*>("-c"), pattern.data(),
                  const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "grep", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  std::string text;
  char buf[64];
  ssize_t got;
  while ((got = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::strtol(text.c_str(), nullptr, 10);
}

void BM_count_pgn_file(benchmark::State& state) {
  const std::string path = bench_file();
  uint64_t games = 0;
  for (auto _ : state) {
    auto n = server::count_pgn_file(path);
    if (!n) {
      state.SkipWithError(("cannot count " + path + ": " + n.error().text).c_str());
      return;
    }
    games = *n;
  }
  state.counters["games"] = static_cast<double>(games);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_count_pgn_file)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_grep_c(benchmark::State& state) {
  const std::string path = bench_file();
  long games = 0;
  for (auto _ : state) {
    games = grep_count(path);
    if (games < 0) {
      state.SkipWithError(("grep failed on " + path).c_str());
      return;
    }
  }
  state.counters["games"] = static_cast<double>(games);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_grep_c)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
