// Page allocation costs: the buddy allocator of one full region and the page
// manager's allocate/free round trip (region tracker lookup included).
#include <benchmark/benchmark.h>

#include <memory>

#include "support/crash_backend.h"
#include "zelk/tree_store/page_store/buddy_allocator.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace {

// One page out of a fresh full region and back: the worst case, splitting
// and merging through all 20 orders.
void BM_BuddyAllocFreeOrder0(benchmark::State& state) {
  zelk::BuddyAllocator a(1u << 20, 1u << 20);
  for (auto _ : state) {
    auto p = a.alloc_inner(0);
    benchmark::DoNotOptimize(p);
    a.free_inner(*p, 0);
  }
}

// The page manager's round trip on a new file: tracker lookup, allocation,
// a zeroed write-buffer page, then free with its cancelled write.
void BM_PageManagerAllocateFree(benchmark::State& state) {
  auto disk = std::make_shared<zelk::testing::MemoryDisk>();
  auto tm = *zelk::TransactionalMemory::create(std::make_unique<zelk::testing::CrashBackend>(disk), true,
                                               4096, std::nullopt, 64 << 20);
  auto tracker = zelk::PageTrackerPolicy::ignore();
  for (auto _ : state) {
    zelk::PageNumber n;
    {
      auto page = *tm->allocate(4096, tracker);
      n = page.get_page_number();
    }
    tm->free(n, tracker);
  }
}

}  // namespace

BENCHMARK(BM_BuddyAllocFreeOrder0);
BENCHMARK(BM_PageManagerAllocateFree);

BENCHMARK_MAIN();
