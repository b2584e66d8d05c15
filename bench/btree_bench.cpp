// B-tree updates and reads on an in-memory store file: inserts in key order
// and in random order, point lookups, a full range scan and removals, all in
// one write transaction (pages edited in place where the rules allow), plus
// a copy-on-write round where every change copies committed pages. std::map
// runs the same key sequence as a yardstick.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "support/crash_backend.h"
#include "zelk/tree_store/btree_mut.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace {

using namespace zelk;

// The tree built by tree() shares all three members with the store, so several trees could work on
// one page manager. The constructor body sets mem on a fresh in-memory disk, so no two stores
// share pages.
struct Store {
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  std::shared_ptr<SharedPageTracker> tracker = std::make_shared<SharedPageTracker>();
  Store() {
    auto disk = std::make_shared<testing::MemoryDisk>();
    mem = *TransactionalMemory::create(std::make_unique<testing::CrashBackend>(disk), true, 4096,
                                       std::nullopt, 256 << 20);
  }
  // Without a root the tree starts empty, which is how each benchmark here calls it.
  BtreeMut<uint64_t, uint32_t> tree(std::optional<BtreeHeader> root = std::nullopt) {
    return BtreeMut<uint64_t, uint32_t>(root, nullptr, mem, freed, tracker);
  }
};

// Returns every key from 0 to n-1 exactly once, so n inserts give n entries and no insert replaces
// another. The fixed seed makes the shuffled order the same on each call with the same n, so the
// tree and std::map get identical sequences.
std::vector<uint64_t> keys(size_t n, bool shuffled) {
  std::vector<uint64_t> k(n);
  std::iota(k.begin(), k.end(), 0);
  if (shuffled) std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
  return k;
}

void BM_Insert(benchmark::State& state) {
  auto order = keys(size_t(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    // Each iteration needs an empty tree, so creating and tearing down the store is part of the
    // measured time.
    Store s;
    auto tree = s.tree();
    for (uint64_t k : order) benchmark::DoNotOptimize(tree.insert(k, uint32_t(k)));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Insert)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

void BM_MapInsert(benchmark::State& state) {
  auto order = keys(size_t(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    std::map<uint64_t, uint32_t> m;
    for (uint64_t k : order) m[k] = uint32_t(k);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MapInsert)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

void BM_GetAndScan(benchmark::State& state) {
  Store s;
  auto tree = s.tree();
  auto order = keys(100000, true);
  for (uint64_t k : order) (void)tree.insert(k, uint32_t(k));
  // Taken after the fill, so the lookups see all 100,000 keys although nothing has been committed.
  auto view = *tree.read_tree();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      for (uint64_t k : order) benchmark::DoNotOptimize(view.get(k));
    } else {
      auto it = *tree.range(RangeBounds::all());
      while (true) {
        auto e = it.next();
        // An empty outer or inner result ends the scan; only when both hold a value may the entry
        // be read.
        if (!e || !*e) break;
        benchmark::DoNotOptimize((*e)->value());
      }
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
  state.SetLabel(state.range(0) == 0 ? "random lookups" : "full scan");
}
BENCHMARK(BM_GetAndScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RemoveAll(benchmark::State& state) {
  auto order = keys(100000, true);
  for (auto _ : state) {
    // Refilling is kept out of the figure: the loop below empties the tree, so each iteration
    // needs a new one.
    state.PauseTiming();
    Store s;
    auto tree = s.tree();
    for (uint64_t k : order) (void)tree.insert(k, uint32_t(k));
    state.ResumeTiming();
    for (uint64_t k : order) benchmark::DoNotOptimize(tree.remove(k));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_RemoveAll)->Unit(benchmark::kMillisecond);

// Every change after a commit copies its path: 10,000 random replacements in
// a committed tree of 100,000 entries.
void BM_CopyOnWriteReplace(benchmark::State& state) {
  auto order = keys(100000, true);
  for (auto _ : state) {
    state.PauseTiming();
    Store s;
    auto tree = s.tree();
    for (uint64_t k : order) (void)tree.insert(k, uint32_t(k));
    // This must come before the commit, which takes the resulting header as its root. The same
    // tree object then goes on to make the timed changes.
    auto header = *tree.finalize_dirty_checksums();
    (void)s.mem->commit(header, std::nullopt, 1, false, TrimPolicy::Off);
    state.ResumeTiming();
    // The keys are the first 10,000 of the insertion order, all distinct and present, so the tree
    // keeps its 100,000 entries.
    for (size_t i = 0; i < 10000; ++i) benchmark::DoNotOptimize(tree.insert(order[i], 7u));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_CopyOnWriteReplace)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
