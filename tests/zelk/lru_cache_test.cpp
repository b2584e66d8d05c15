/*
 * Pins the eviction order of the second-chance cache through its public calls. Each case fills a
 * fresh cache, then pops entries and checks which keys come out; two also check how long the
 * internal queue may get.
 */
#include "lru_cache.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(LRUCache, LookedUpEntryGetsASecondChance) {
  LRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  c.insert(3, 30);
  // The hit flags 1, so the first pop clears the flag and moves 1 behind 3.
  ASSERT_NE(c.get(1), nullptr);
  EXPECT_EQ(c.pop_lowest_priority()->first, 2u);
  EXPECT_EQ(c.pop_lowest_priority()->first, 3u);
  EXPECT_EQ(c.pop_lowest_priority()->first, 1u);
  EXPECT_FALSE(c.pop_lowest_priority().has_value());
}

TEST(LRUCache, ReplaceKeepsQueuePositionAndReturnsOld) {
  LRUCache<int> c;
  c.insert(1, 10);
  c.insert(2, 20);
  EXPECT_EQ(c.insert(1, 11), 10);
  EXPECT_EQ(c.queue_size(), 2u);
  auto first = c.pop_lowest_priority();
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(first->second, 11);
}

TEST(LRUCache, StaleKeysAreSkippedAndCleaned) {
  LRUCache<int> c;
  for (uint64_t k = 0; k < 10; ++k) c.insert(k, int(k));
  for (uint64_t k = 0; k < 8; ++k) EXPECT_EQ(c.remove(k), int(k));
  EXPECT_FALSE(c.remove(3).has_value());
  // Cleaning starts at the sixth removal, 10 slots against 4 live entries, and drops two slots per
  // removal: 4 remain.
  EXPECT_LE(c.queue_size(), 2 * c.size() + 2);
  EXPECT_EQ(c.pop_lowest_priority()->first, 8u);
  EXPECT_EQ(c.pop_lowest_priority()->first, 9u);
  EXPECT_FALSE(c.pop_lowest_priority().has_value());
  EXPECT_EQ(c.queue_size(), 0u);
  // A key removed and inserted again is live once.
  c.insert(5, 1);
  // Empties the map, so the cleaning also drops the slot of 5.
  c.remove(5);
  c.insert(5, 2);
  EXPECT_EQ(c.pop_lowest_priority()->second, 2);
  EXPECT_FALSE(c.pop_lowest_priority().has_value());
}

}  // namespace
}  // namespace zelk
