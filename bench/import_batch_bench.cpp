// The import's work outside the store engine, per batch: replaying a batch
// on the data-parallel pool, then preparing its sorted runs of rows (ids,
// records, keys, occurrences, segments). Measured in process CPU time over
// all threads, so the figure holds on a busy machine, and in games per
// second. The games come from the benchmark PGN file (bench/gen_pgn.sh)
// named by MAROLIN_BENCH_PGN, default /tmp/marolin-bench/games-20000.pgn.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pgn/game_reader.h"
#include "store/internal/batch_rows.h"
#include "store/internal/position_map.h"
#include "store/internal/replay_batch.h"

namespace {

constexpr size_t kBatch = 20000;

const std::vector<pgn::ParsedGame>& batch() {
  static const std::vector<pgn::ParsedGame> games = [] {
    const char* env = std::getenv("MAROLIN_BENCH_PGN");
    const std::string path = env ? env : "/tmp/marolin-bench/games-20000.pgn";
    auto source = pgn::GzipFileSource::open(path);
    if (!source) {
      std::fprintf(stderr, "%s: %s (write it with bench/gen_pgn.sh)\n", path.c_str(), source.error().message.c_str());
      std::exit(1);
    }
    pgn::GameReader reader(**source);
    std::vector<pgn::ParsedGame> out;
    while (out.size() < kBatch) {
      auto next = reader.next_game();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    return out;
  }();
  return games;
}

// One BatchWork and BatchRows for every run, as an import keeps them for
// all its batches: the figures are those of a batch after the first.
store::BatchWork& reused_work() {
  static store::BatchWork work;
  return work;
}
store::BatchRows& reused_rows() {
  static store::BatchRows rows;
  return rows;
}

void BM_ReplayBatch(benchmark::State& state) {
  const auto& games = batch();
  store::PositionMap known;
  store::BatchWork& work = reused_work();
  store::BatchRows& rows = reused_rows();
  for (auto _ : state) store::replay_batch(games, known, work.replay, rows.setups);
  state.counters["games/s"] = benchmark::Counter(static_cast<double>(games.size() * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplayBatch)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(3);

void BM_PrepareBatchRows(benchmark::State& state) {
  const auto& games = batch();
  store::PositionMap known;
  store::BatchWork& work = reused_work();
  store::BatchRows& rows = reused_rows();
  store::replay_batch(games, known, work.replay, rows.setups);
  const store::BatchReplay replayed = work.replay;
  for (auto _ : state) {
    state.PauseTiming();
    work.replay = replayed;
    state.ResumeTiming();
    store::prepare_batch_rows(games, 0, 0, work, rows);
  }
  state.counters["games/s"] = benchmark::Counter(static_cast<double>(games.size() * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrepareBatchRows)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(3);

}  // namespace
BENCHMARK_MAIN();
