// The read cache's stripe table against the keyed second-chance cache it
// replaced (same eviction order by design), and the notes readers leave on
// its buffers.
#include "zelk/tree_store/page_store/read_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <random>

#include "lru_cache.h"

namespace zelk {
namespace {

PageBuffer buffer_of(uint8_t fill) {
  auto buffer = std::make_shared<PageBytes>(16);
  std::fill(buffer->begin(), buffer->end(), fill);
  return buffer;
}

// Random inserts, replacements, lookups, removals and evictions over keys
// that collide in the table (page offsets of one stripe, clustered), with
// the outcome of every step compared against LRUCache.
TEST(ReadCache, MatchesSecondChanceModel) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ReadCache cache;
    LRUCache<PageBuffer> model;
    auto key = [&] { return (rng() % (seed == 3 ? 40 : 600)) * 131 * 4096; };
    for (int step = 0; step < 40000; ++step) {
      int op = int(rng() % 100);
      if (op < 40) {
        uint64_t k = key();
        PageBuffer b = buffer_of(uint8_t(step));
        auto got = cache.insert(k, b);
        auto want = model.insert(k, b);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
          ASSERT_EQ(*got, *want);
        }
      } else if (op < 70) {
        uint64_t k = key();
        const PageBuffer* got = cache.get(k);
        const PageBuffer* want = model.get(k);
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (got) {
          ASSERT_EQ(*got, *want);
        }
      } else if (op < 85) {
        uint64_t k = key();
        auto got = cache.remove(k);
        auto want = model.remove(k);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
          ASSERT_EQ(*got, *want);
        }
      } else {
        auto got = cache.pop_lowest_priority();
        auto want = model.pop_lowest_priority();
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
          ASSERT_EQ(got->first, want->first);
          ASSERT_EQ(got->second, want->second);
        }
      }
      ASSERT_EQ(cache.size(), model.size());
      ASSERT_EQ(cache.queue_size(), model.queue_size());
    }
    while (auto got = cache.pop_lowest_priority()) {
      auto want = model.pop_lowest_priority();
      ASSERT_TRUE(want.has_value());
      ASSERT_EQ(got->first, want->first);
    }
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(model.empty());
  }
}

// A note belongs to one buffer: it sticks only while the entry holds that
// very buffer, and a replacement, removal or eviction takes it away.
TEST(ReadCache, NotesFollowTheirBuffer) {
  ReadCache cache;
  PageBuffer a = buffer_of(1), b = buffer_of(2);
  EXPECT_FALSE(cache.set_note(0, a, 7)) << "no entry";
  cache.insert(0, a);
  cache.insert(4096, b);
  EXPECT_EQ(cache.get_noted(0)->note, 0u);
  EXPECT_FALSE(cache.set_note(0, b, 7)) << "another buffer";
  EXPECT_TRUE(cache.set_note(0, a, 7));
  EXPECT_EQ(cache.get_noted(0)->note, 7u);
  EXPECT_EQ(*cache.get_noted(0)->buffer, a);
  EXPECT_EQ(cache.get_noted(4096)->note, 0u);

  cache.insert(0, b);
  EXPECT_EQ(cache.get_noted(0)->note, 0u) << "replaced buffer";
  EXPECT_TRUE(cache.set_note(0, b, 9));
  cache.remove(0);
  cache.insert(0, b);
  EXPECT_EQ(cache.get_noted(0)->note, 0u) << "removed entry";

  // Notes move with their entries when the table grows or closes gaps.
  for (uint64_t k = 1; k <= 200; ++k) {
    cache.insert(k * 131 * 4096, buffer_of(uint8_t(k)));
    ASSERT_TRUE(cache.set_note(k * 131 * 4096, *cache.get(k * 131 * 4096), k));
  }
  for (uint64_t k = 1; k <= 200; k += 3) cache.remove(k * 131 * 4096);
  for (uint64_t k = 1; k <= 200; ++k) {
    auto hit = cache.get_noted(k * 131 * 4096);
    ASSERT_EQ(hit.has_value(), k % 3 != 1) << k;
    if (hit) {
      ASSERT_EQ(hit->note, k);
    }
  }
}

}  // namespace
}  // namespace zelk
