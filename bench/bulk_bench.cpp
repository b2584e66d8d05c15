// Sorted runs on the import's table shapes, each a batch of one write
// transaction on a store file: u32 -> 30-byte setups appended past the last
// key, random u64 -> u32 hashes merged (a million per batch) into a tree of
// four million rows and more, and u32 -> u64 multimap pairs (new keys at
// the end, values appended to large existing sets). Each shape runs through insert_sorted and, for
// comparison, through one insert per row in the same order. The time is
// that of the writes alone (rows/s in items_per_second); the commit's is
// shown as commit_ms.
//
//   bulk_bench [--benchmark_filter=...]   (files under $TMPDIR/bulk-bench)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

#include "zelk/zelk.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr zelk::TableDefinition<uint32_t, zelk::Bytes> kSetups("positions");
constexpr zelk::TableDefinition<uint64_t, uint32_t> kHashes("hash");
constexpr zelk::MultimapTableDefinition<uint32_t, uint64_t> kOcc("occ");

std::unique_ptr<zelk::Database> fresh_store(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / "bulk-bench";
  std::filesystem::create_directories(dir);
  auto path = dir / (name + ".zelk");
  std::filesystem::remove(path);
  auto db = zelk::Database::builder().set_cache_size(uint64_t(256) << 20).create(path.string());
  if (!db) std::abort();
  return std::move(*db);
}

double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Runs `write` inside a write transaction, timing it apart from the commit.
template <class F>
void timed_batch(benchmark::State& state, zelk::Database& db, double& commit_seconds, F write) {
  auto txn = std::move(*db.begin_write());
  auto t = Clock::now();
  write(txn);
  state.SetIterationTime(seconds(t));
  t = Clock::now();
  if (!txn.commit()) std::abort();
  commit_seconds += seconds(t);
}

// state.range(0): 1 = insert_sorted, 0 = one insert per row.
void BM_AppendSetups(benchmark::State& state) {
  const bool bulk = state.range(0) == 1;
  const size_t batch = 1000000;
  auto db = fresh_store("setups");
  std::vector<uint8_t> setup(30, 7);
  std::vector<std::pair<uint32_t, zelk::ByteView>> rows(batch);
  uint32_t next = 0;
  double commit = 0;
  for (auto _ : state) {
    for (auto& [k, v] : rows) k = next++, v = setup;
    timed_batch(state, *db, commit, [&](zelk::WriteTransaction& txn) {
      auto table = *txn.open_table(kSetups);
      if (bulk) {
        if (!table.insert_sorted(rows)) std::abort();
      } else {
        for (const auto& [k, v] : rows) {
          if (!table.insert(k, v)) std::abort();
        }
      }
    });
  }
  state.SetItemsProcessed(int64_t(state.iterations() * batch));
  state.counters["commit_ms"] = 1000 * commit / double(state.iterations());
}
BENCHMARK(BM_AppendSetups)->Arg(1)->Arg(0)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MergeHashes(benchmark::State& state) {
  const bool bulk = state.range(0) == 1;
  const size_t base = 4000000, batch = 1000000;
  auto db = fresh_store("hashes");
  std::mt19937_64 rng(1);
  auto sorted_batch = [&](size_t n) {
    std::vector<std::pair<uint64_t, uint32_t>> rows(n);
    for (auto& [k, v] : rows) k = rng(), v = uint32_t(rng());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               rows.end());
    return rows;
  };
  {
    auto rows = sorted_batch(base);
    auto txn = std::move(*db->begin_write());
    {
      auto table = *txn.open_table(kHashes);
      if (!table.insert_sorted(rows)) std::abort();
    }
    if (!txn.commit()) std::abort();
  }
  double commit = 0;
  size_t total = 0;
  for (auto _ : state) {
    auto rows = sorted_batch(batch);
    total += rows.size();
    timed_batch(state, *db, commit, [&](zelk::WriteTransaction& txn) {
      auto table = *txn.open_table(kHashes);
      if (bulk) {
        if (!table.insert_sorted(rows)) std::abort();
      } else {
        for (const auto& [k, v] : rows) {
          if (!table.insert(k, v)) std::abort();
        }
      }
    });
  }
  state.SetItemsProcessed(int64_t(total));
  state.counters["commit_ms"] = 1000 * commit / double(state.iterations());
}
BENCHMARK(BM_MergeHashes)->Arg(1)->Arg(0)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AppendOccurrences(benchmark::State& state) {
  // 1,000 keys with 2,000 values each (value sub-trees) exist; a batch adds
  // 250,000 new keys with 4 values each and one value above the largest to
  // each of the 1,000 large sets.
  const bool bulk = state.range(0) == 1;
  auto db = fresh_store("occ");
  uint64_t next_value = 0;
  {
    std::vector<std::pair<uint32_t, uint64_t>> pairs;
    for (uint32_t k = 0; k < 1000; ++k) {
      for (int i = 0; i < 2000; ++i) pairs.emplace_back(k, next_value++);
    }
    auto txn = std::move(*db->begin_write());
    {
      auto table = *txn.open_multimap_table(kOcc);
      if (!table.insert_sorted(pairs)) std::abort();
    }
    if (!txn.commit()) std::abort();
  }
  uint32_t next_key = 1000;
  double commit = 0;
  size_t total = 0;
  for (auto _ : state) {
    std::vector<std::pair<uint32_t, uint64_t>> pairs;
    for (uint32_t k = 0; k < 1000; ++k) pairs.emplace_back(k, next_value++);
    for (int n = 0; n < 250000; ++n, ++next_key) {
      for (int i = 0; i < 4; ++i) pairs.emplace_back(next_key, next_value++);
    }
    total += pairs.size();
    timed_batch(state, *db, commit, [&](zelk::WriteTransaction& txn) {
      auto table = *txn.open_multimap_table(kOcc);
      if (bulk) {
        if (!table.insert_sorted(pairs)) std::abort();
      } else {
        for (const auto& [k, v] : pairs) {
          if (!table.insert(k, v)) std::abort();
        }
      }
    });
  }
  state.SetItemsProcessed(int64_t(total));
  state.counters["commit_ms"] = 1000 * commit / double(state.iterations());
}
BENCHMARK(BM_AppendOccurrences)->Arg(1)->Arg(0)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
