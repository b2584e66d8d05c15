// The opening training tree as the route builds it (the White tree, then
// the Black tree, two levels each, min_count 1) for one player's games
// against a large reference database: one explorer call on the player's
// database and one on the reference per node, reference answers shared
// between the two trees. The player's database is MAROLIN_BENCH_USER_DB,
// the reference MAROLIN_BENCH_DB, the player MAROLIN_BENCH_PLAYER
// (bench/training_tree_bench.sh makes all three). With
// MAROLIN_BENCH_IN_PLACE=1 the reference is opened read-only and left
// untouched (see support/overlay_backend.h), so a shared database need not
// be copied.
//
// Before the repeated runs, the program times its first request and a
// second one: the first request of a fresh process meets every page of the
// reference it reads for the first time (file pages in the OS cache but not
// yet mapped into the process, leaves not yet checked), which the repeated
// runs hide. Each line gives wall time, the process's page faults and the
// page-buffer blocks the store has taken so far. With
// MAROLIN_BENCH_COLD_PROBE=1 it times the reference explorer's start
// position and the position after 1.e4 instead, each twice, and stops.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/json_views.h"
#include "server/training_tree.h"
#include "store/db.h"
#include "store/explorer.h"

#include "support/db_internals.h"

namespace {

struct Databases {
  std::shared_ptr<store::Db> user;
  std::shared_ptr<store::Db> reference;
  std::string player;
};

Databases& databases() {
  static Databases d;
  return d;
}

// Nodes of a tree, all levels.
size_t count_nodes(const nlohmann::json& nodes) {
  size_t n = 0;
  for (const auto& node : nodes) n += 1 + count_nodes(node["children"]);
  return n;
}

void run_tree(benchmark::State& state, const store::Db* reference) {
  const Databases& d = databases();
  const auto depth = static_cast<uint8_t>(state.range(0));
  size_t nodes = 0;
  for (auto _ : state) {
    nlohmann::json answer = server::training_tree_answer(*d.user, reference, server::START_FEN, d.player, depth, 1);
    nodes = count_nodes(answer["white"]["children"]) + count_nodes(answer["black"]["children"]);
    benchmark::DoNotOptimize(answer);
  }
  if (nodes == 0) state.SkipWithError("the player has no games in the player's database");
  state.counters["nodes"] = double(nodes);
}

void BM_TrainingTree(benchmark::State& state) { run_tree(state, databases().reference.get()); }
void BM_TrainingTreeNoReference(benchmark::State& state) { run_tree(state, nullptr); }

BENCHMARK(BM_TrainingTree)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrainingTreeNoReference)->Arg(2)->Unit(benchmark::kMillisecond);

store::Result<std::shared_ptr<store::Db>> open_reference(const char* path, bool in_place) {
  if (!in_place) return store::Db::open_existing(path);
  return store::DbInternals::open_in_place(path);
}

// Wall time and page faults of one call.
template <class F>
void report_once(const char* what, F&& f) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  f();
  const auto end = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("%s: %.1f ms, %ld minor and %ld major page faults, %zu page-buffer blocks of 2 MiB\n", what,
              std::chrono::duration<double, std::milli>(end - start).count(), after.ru_minflt - before.ru_minflt,
              after.ru_majflt - before.ru_majflt, store::DbInternals::page_arena_blocks());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* user = std::getenv("MAROLIN_BENCH_USER_DB");
  const char* reference = std::getenv("MAROLIN_BENCH_DB");
  const char* player = std::getenv("MAROLIN_BENCH_PLAYER");
  if (!user || !*user || !reference || !*reference || !player || !*player) {
    std::fprintf(stderr,
                 "training_tree_bench: set MAROLIN_BENCH_USER_DB, MAROLIN_BENCH_DB and MAROLIN_BENCH_PLAYER "
                 "(bench/training_tree_bench.sh)\n");
    return 1;
  }
  const char* in_place = std::getenv("MAROLIN_BENCH_IN_PLACE");
  store::Result<std::shared_ptr<store::Db>> user_db = base::fail(store::Error::query("not opened"));
  store::Result<std::shared_ptr<store::Db>> reference_db = base::fail(store::Error::query("not opened"));
  report_once("open the player's database", [&] { user_db = store::Db::open_existing(user); });
  report_once("open the reference", [&] {
    reference_db = open_reference(reference, in_place && std::string(in_place) == "1");
  });
  if (!user_db || !reference_db) {
    std::fprintf(stderr, "training_tree_bench: %s\n",
                 (!user_db ? user_db.error() : reference_db.error()).to_string().c_str());
    return 1;
  }
  databases() = {*user_db, *reference_db, player};
  if (const char* probe = std::getenv("MAROLIN_BENCH_COLD_PROBE"); probe && std::string(probe) == "1") {
    // Where a first request's time goes: the reference explorer's start
    // position (every game of the reference) in a fresh process and again,
    // then the position after 1.e4 (most games again, their leaves met).
    const char* after_e4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
    for (const char* what : {"reference start position, first call", "reference start position, second call"})
      report_once(what, [&] { benchmark::DoNotOptimize(store::explore(**reference_db, server::START_FEN)); });
    for (const char* what : {"reference after 1.e4, first call", "reference after 1.e4, second call"})
      report_once(what, [&] { benchmark::DoNotOptimize(store::explore(**reference_db, after_e4)); });
    databases() = {};
    return 0;
  }
  for (const char* what : {"first request (two levels)", "second request (two levels)"}) {
    report_once(what, [&] {
      nlohmann::json answer =
          server::training_tree_answer(**user_db, reference_db->get(), server::START_FEN, player, 2, 1);
      benchmark::DoNotOptimize(answer);
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  databases() = {};
  return 0;
}
