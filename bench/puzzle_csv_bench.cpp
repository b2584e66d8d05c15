// Reading a puzzle CSV: counting its lines (the import command's first
// pass) and reading every row into a record without storing it (the
// import's reading side), against the same file decoded by `zstd -dc | wc
// -l` or `zcat | wc -l` (bench/puzzle_bench.sh runs both). The file is
// named by MAROLIN_PUZZLE_CSV; without it every benchmark fails with that
// message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "store/puzzle_csv.h"

namespace {

const char* csv_path() { return std::getenv("MAROLIN_PUZZLE_CSV"); }

void BM_CountLines(benchmark::State& state) {
  if (!csv_path()) return state.SkipWithError("MAROLIN_PUZZLE_CSV names no file");
  uint64_t lines = 0;
  for (auto _ : state) {
    auto counted = store::count_puzzle_csv_lines(csv_path());
    if (!counted) return state.SkipWithError(counted.error().message.c_str());
    lines = *counted;
  }
  state.counters["lines"] = double(lines);
}
BENCHMARK(BM_CountLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lines read, checked and split into records, as the import's reader does.
void BM_ReadRows(benchmark::State& state) {
  if (!csv_path()) return state.SkipWithError("MAROLIN_PUZZLE_CSV names no file");
  uint64_t records = 0, rejected = 0;
  for (auto _ : state) {
    auto source = store::open_puzzle_csv(csv_path());
    if (!source) return state.SkipWithError(source.error().message.c_str());
    store::PuzzleLineReader lines(**source);
    records = rejected = 0;
    bool first = true;
    for (;;) {
      auto line = lines.next();
      if (!line) return state.SkipWithError(line.error().message.c_str());
      if (!*line) break;
      const std::string_view text = **line;
      if (std::exchange(first, false) && text.starts_with("PuzzleId,")) continue;
      if (!store::is_utf8_line(text)) {
        ++rejected;
        continue;
      }
      if (store::is_blank_line(text)) continue;
      auto row = store::read_puzzle_row(text);
      if (row) ++records;
      else ++rejected;
      benchmark::DoNotOptimize(row);
    }
  }
  state.counters["records"] = double(records);
  state.counters["rejected"] = double(rejected);
}
BENCHMARK(BM_ReadRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
