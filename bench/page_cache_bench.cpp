// Page-layer speed: page-cache hits (one and several threads), the leaf key
// search and the page checksum. Kept comparable from change to change.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "support/crash_backend.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_store/cached_file.h"

namespace {

using namespace zelk;
constexpr uint64_t kPage = 4096;
constexpr size_t kPages = 1024;

// The function-local static is initialised once even when four benchmark threads arrive together,
// and the cache is never deleted, so it stays valid for every later run.
PagedCachedFile& shared_cache() {
  static PagedCachedFile* cache = [] {
    auto disk = std::make_shared<testing::MemoryDisk>(std::vector<uint8_t>(kPages * kPage, 1));
    // The last argument is 8 MiB, twice the 4 MiB on the disk, to leave room for every page.
    auto* c = new PagedCachedFile(std::make_unique<testing::CrashBackend>(disk), kPage,
                                  2 * kPages * kPage);
    // Touches each page once before timing, so that the measured reads find it already loaded.
    for (size_t p = 0; p < kPages; ++p) (void)c->read(p * kPage, kPage, CacheHint::CommittedOnly);
    return c;
  }();
  return *cache;
}

void BM_CacheHit(benchmark::State& state) {
  PagedCachedFile& cache = shared_cache();
  // Adding the thread index gives each thread its own sequence; the seed must not be zero, because
  // the xorshift below would then stay at zero.
  uint64_t x = 88172645463325252ull + state.thread_index();
  for (auto _ : state) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    auto page = cache.read((x % kPages) * kPage, kPage, CacheHint::CommittedOnly);
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(4);

// Fills one page with (4096 - 4) / 16 = 255 pairs, which take 4080 bytes, and hands the keys back
// through `keys` for searching.
std::vector<uint8_t> full_leaf(std::vector<ByteString>& keys) {
  // u64 keys and values: as many pairs as fit a 4096-byte page.
  size_t n = (kPage - 4) / 16;
  std::vector<uint8_t> page(kPage, 0);
  RawLeafBuilder raw(page, n, 8, 8, 8 * n);
  for (size_t i = 0; i < n; ++i) {
    // Keys 0, 3, 6 and so on go in ascending, the order a key search relies on.
    keys.push_back(Value<uint64_t>::as_bytes(3 * i));
    raw.append(keys.back(), keys.back());
  }
  raw.finish();
  return page;
}

void BM_LeafSearch(benchmark::State& state) {
  std::vector<ByteString> keys;
  auto page = full_leaf(keys);
  LeafAccessor leaf(page, 8, 8);
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the stored keys, so each search looks for a key that is present, at a
    // changing position.
    auto r = leaf.search_key(keys[i++ % keys.size()], &Value<uint64_t>::compare);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LeafSearch);

void BM_LeafChecksum(benchmark::State& state) {
  std::vector<ByteString> keys;
  auto page = full_leaf(keys);
  for (auto _ : state) {
    auto c = leaf_checksum(page, PageNumber(), 8, 8);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_LeafChecksum);

}  // namespace

BENCHMARK_MAIN();
