#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/internal/position_map.h"

namespace store {
namespace {

// The map against a plain hash map: random keys, the key 0, keys that all
// want the first slots or the last ones (probing wraps around the end),
// repeated inserts, and growth from nothing and from a reservation.
TEST(PositionMap, AgreesWithAPlainMap) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys = {0, 1, 2, 3, ~uint64_t{0}, ~uint64_t{0} - 1};
  for (uint64_t k = 4; k < 300; ++k) keys.push_back(k);                // home slot 0
  for (uint64_t k = 1; k < 300; ++k) keys.push_back(~uint64_t{0} - k);  // home slot last
  for (int i = 0; i < 50000; ++i) keys.push_back(rng());
  for (size_t reserved : {size_t{0}, size_t{60000}}) {
    PositionMap map(reserved);
    std::unordered_map<uint64_t, uint32_t> model;
    uint32_t next = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Every key a second time, a while after its first insert.
      for (uint64_t k : {keys[i], keys[i / 2]}) {
        auto [id, added] = map.insert(k, next);
        auto [it, model_added] = model.try_emplace(k, next);
        ASSERT_EQ(added, model_added) << k;
        ASSERT_EQ(id, it->second) << k;
        if (added) ++next;
      }
    }
    EXPECT_EQ(map.size(), model.size());
    for (const auto& [k, id] : model) ASSERT_EQ(map.find(k), id) << k;
    for (int i = 0; i < 1000; ++i) {
      uint64_t k = rng();
      EXPECT_EQ(map.find(k).has_value(), model.contains(k));
    }
  }
  EXPECT_FALSE(PositionMap().find(0).has_value());
  EXPECT_FALSE(PositionMap().find(5).has_value());
}

// Past a million slots the table grows by parts on the pool; keys that
// crowd just below part boundaries and at the end of the key space (whose
// probes wrap to the front) must all move.
TEST(PositionMap, GrowsByPartsWithEveryKey) {
  std::mt19937_64 rng(13);
  std::vector<uint64_t> keys;
  for (int i = 0; i < 2'000'000; ++i) keys.push_back(rng());
  for (size_t p = 1; p < 64; ++p) {
    for (uint64_t d = 1; d <= 64; ++d) keys.push_back(PositionMap::part_start(p, 64) - d);
  }
  for (uint64_t d = 0; d < 500; ++d) keys.push_back(~uint64_t{0} - d);
  PositionMap map;
  size_t added = 0;
  for (size_t i = 0; i < keys.size(); ++i) added += map.insert(keys[i], static_cast<uint32_t>(i)).second;
  EXPECT_EQ(map.size(), added);
  for (size_t i = 0; i < keys.size(); ++i) {
    auto id = map.find(keys[i]);
    ASSERT_TRUE(id.has_value()) << i;
    ASSERT_EQ(keys[*id], keys[i]) << i;
  }
}

// Filling by parts, as the import loads the map: every part's keys in
// ascending order (the hash table's order), parts in any order, keys that
// crowd at part boundaries and at the end of the table.
TEST(PositionMap, FilledByPartsHoldsEveryKey) {
  std::mt19937_64 rng(11);
  constexpr size_t kParts = 8;
  std::vector<std::vector<uint64_t>> part_keys(kParts);
  auto add = [&](uint64_t k) {
    for (size_t p = kParts; p-- > 0;) {
      if (k >= PositionMap::part_start(p, kParts)) {
        part_keys[p].push_back(k);
        return;
      }
    }
  };
  add(0);
  for (int i = 0; i < 20000; ++i) add(rng());
  for (size_t p = 1; p < kParts; ++p) {
    for (uint64_t d = 1; d < 200; ++d) add(PositionMap::part_start(p, kParts) - d);  // just below a boundary
  }
  for (uint64_t d = 0; d < 200; ++d) add(~uint64_t{0} - d);
  size_t total = 0;
  for (auto& keys : part_keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    total += keys.size();
  }
  for (size_t reserved : {total, total * 3}) {
    PositionMap map(reserved);
    std::vector<PositionMap::PartFiller> fillers;
    for (size_t p = 0; p < kParts; ++p) fillers.push_back(map.part_filler(p, kParts));
    for (size_t p = kParts; p-- > 0;) {
      for (uint64_t k : part_keys[p]) fillers[p].insert(k, static_cast<uint32_t>(k * 7));
    }
    for (auto& f : fillers) map.merge(f);
    EXPECT_EQ(map.size(), total);
    for (const auto& keys : part_keys) {
      for (uint64_t k : keys) ASSERT_EQ(map.find(k), static_cast<uint32_t>(k * 7)) << k;
    }
    EXPECT_EQ(map.insert(part_keys[3][0], 1).second, false);
  }
}

// Batches of sorted new keys, as the import adds them, against a plain
// hash map: random keys, keys crowding one bucket and one chunk (merged
// into entries on both sides of them), the ends of the key space, and
// batches that leave most chunks untouched.
TEST(PositionMap, AddsSortedBatchesLikeAPlainMap) {
  std::mt19937_64 rng(17);
  PositionMap map;
  std::unordered_map<uint64_t, uint32_t> model;
  uint32_t next = 0;
  auto batch = [&](std::vector<uint64_t> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (uint64_t k : keys) {
      if (model.try_emplace(k, next).second) pairs.push_back({k, next++});
    }
    map.add_sorted(pairs);
    ASSERT_EQ(map.size(), model.size());
    for (const auto& [k, id] : model) ASSERT_EQ(map.find(k), id) << k;
  };
  const uint64_t crowded = uint64_t{0x5A5} << 52 | uint64_t{0x3C} << 44;  // one bucket of one chunk
  for (int round = 0; round < 6; ++round) {
    std::vector<uint64_t> keys;
    for (int i = 0; i < 20000; ++i) keys.push_back(rng());
    for (int i = 0; i < 300; ++i) keys.push_back(crowded | (rng() >> 20));
    for (uint64_t d = 0; d < 5; ++d) keys.insert(keys.end(), {d + round * 5, ~uint64_t{0} - d - round * 5});
    batch(keys);
  }
  batch({crowded | 7});  // a single key into a full bucket
  batch({});
  // One chunk outgrows its first room (64 Ki entries) and then its own.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint64_t> keys;
    for (int i = 0; i < 80000; ++i) keys.push_back(uint64_t{0x5A5} << 52 | (rng() >> 12));
    batch(keys);
  }
  for (int i = 0; i < 2000; ++i) {
    const uint64_t k = rng();
    ASSERT_EQ(map.find(k).has_value(), model.contains(k)) << k;
    ASSERT_EQ(map.find(crowded | (k >> 20)).has_value(), model.contains(crowded | (k >> 20))) << k;
  }
}

// The address ranges mapped in this process, as the system lists them.
std::vector<std::pair<uintptr_t, uintptr_t>> mappings() {
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t dash = line.find('-');
    const size_t space = line.find(' ', dash);
    out.push_back({std::stoull(line.substr(0, dash), nullptr, 16),
                   std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16)});
  }
  return out;
}

// A chunk that outgrows its place leaves a hole in the shared mapping; a
// mapping someone else makes there must outlive the map, and the map must
// leave nothing of its own behind.
TEST(PositionMap, ReleasesOnlyItsOwnMappings) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // The shared mapping holds 4,096 places of 64 Ki entries of 10 bytes.
  const uintptr_t place = uintptr_t{65536} * 10;
  const uintptr_t rest = place * 4095;  // the shared mapping less the first place
  std::mt19937_64 rng(23);
  void* foreign = nullptr;
  std::pair<uintptr_t, uintptr_t> left{};
  {
    PositionMap map;
    // A few keys everywhere first, then the first chunk outgrows its place.
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    uint32_t next = 0;
    for (uint64_t c = 1; c < 4096; c += 97) pairs.push_back({c << 52 | 5, next++});
    map.add_sorted(pairs);
    std::vector<uint64_t> keys;
    for (int i = 0; i < 70000; ++i) keys.push_back(rng() >> 12);  // all in chunk 0
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    pairs.clear();
    for (uint64_t k : keys) pairs.push_back({k, next++});
    map.add_sorted(pairs);
    ASSERT_EQ(map.find(keys.back()), next - 1);
    // The rest of the shared mapping, and the hole just before it.
    for (const auto& m : mappings()) {
      if (m.second - m.first == rest) left = m;
    }
    ASSERT_NE(left.first, 0u) << "no mapping of the shared mapping's size";
    void* hint = reinterpret_cast<void*>(left.first - place);
    foreign = mmap(hint, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(foreign, hint) << "the moved chunk's place is not free";
    static_cast<char*>(foreign)[0] = 42;
  }
  // The foreign page is still there, with what was written to it.
  ASSERT_EQ(msync(foreign, page, MS_ASYNC), 0) << "the map unmapped a page it never made";
  EXPECT_EQ(static_cast<char*>(foreign)[0], 42);
  for (const auto& m : mappings()) {
    EXPECT_FALSE(m.first < left.second && left.first < m.second) << std::hex << m.first << "-" << m.second;
  }
  munmap(foreign, page);
}

// The map's memory is its entries at 10 bytes each, the pages they are on
// and a fixed table of chunks: no empty slots, and no room kept for growth
// counted against it.
TEST(PositionMap, MemoryIsTenBytesAnEntry) {
  std::mt19937_64 rng(19);
  PositionMap map(3'000'000);
  const size_t empty = map.memory();
  EXPECT_LT(empty, size_t{5} << 20);
  uint32_t next = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<uint64_t, uint32_t>> pairs(500'000);
    for (auto& p : pairs) p = {rng(), 0};
    std::sort(pairs.begin(), pairs.end());
    for (auto& p : pairs) p.second = next++;
    map.add_sorted(pairs);
  }
  const size_t entries = map.size();
  EXPECT_EQ(entries, 2'000'000u);
  EXPECT_GE(map.memory() - empty, entries * 10);
  EXPECT_LE(map.memory() - empty, entries * 10 + 4096 * 4096);
}

}  // namespace
}  // namespace store
