/*
 * Checks an allocator that keeps one bitmap per block order, where a block of order o covers 2^o
 * pages and is named by its index in units of that size. The first tests pin exact results, mostly
 * on a region of five pages with room for eight: the byte record, the choice of block, splitting,
 * merging, resizing and the refusal of damaged records. The last test drives long random sequences
 * against a plain per-page array. It swaps the allocator for its own decoded record after each
 * step, so state missing from the record would show up later.
 */
#include "zelk/tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/le.h"
#include "base/panic.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The free blocks as (order, index) pairs, largest order first.
std::vector<std::pair<int, uint32_t>> free_blocks(const BuddyAllocator& a) {
  std::vector<std::pair<int, uint32_t>> out;
  // A clear bit means free. A free block appears only at its own order: pages 0-3 free together
  // give (2, 0) and nothing at orders 1 and 0.
  for (int o = a.max_order(); o >= 0; --o)
    for (uint32_t i = 0; i < a.free_bitmap(uint8_t(o)).len(); ++i)
      if (!a.free_bitmap(uint8_t(o)).get(i)) out.emplace_back(o, i);
  return out;
}

TEST(BuddyAllocator, FiveOfEightRecord) {
  BuddyAllocator a(5, 8);
  EXPECT_EQ(a.max_order(), 3);
  // Only whole blocks get a bit: 5 pages hold 5 blocks of one page, 2 of two, 1 of four and none
  // of eight.
  EXPECT_EQ(a.free_bitmap(0).len(), 5u);
  EXPECT_EQ(a.free_bitmap(1).len(), 2u);
  EXPECT_EQ(a.free_bitmap(2).len(), 1u);
  EXPECT_EQ(a.free_bitmap(3).len(), 0u);
  EXPECT_EQ(free_blocks(a), (std::vector<std::pair<int, uint32_t>>{{2, 0}, {0, 4}}));
  EXPECT_EQ(a.trailing_free_pages(), 5u);

  // Byte 0 is the max order, bytes 4-7 the length, and then comes the end offset of each order's
  // bitmap. These 24 bytes followed by bitmaps of 20, 20, 20 and 12 bytes give ends at 44, 64, 84
  // and 96.
  Bytes expect = {3, 0, 0, 0, 5, 0, 0, 0, 44, 0, 0, 0, 64, 0, 0, 0, 84, 0, 0, 0, 96, 0, 0, 0};
  auto bitmap = [&](uint32_t len, uint64_t word) {
    Bytes b = {1, 0, 0, 0};
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t((len ? 20 : 12) >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(len >> (8 * i)));
    if (len)
      for (int i = 0; i < 8; ++i) b.push_back(uint8_t(word >> (8 * i)));
    expect.insert(expect.end(), b.begin(), b.end());
  };
  // Bits past the length are expected to be set, so the order 0 word has ones everywhere except
  // bit 4, although only 5 bits count.
  bitmap(5, ~uint64_t(0) & ~(uint64_t(1) << 4));  // page 4 free at order 0
  bitmap(2, ~uint64_t(0));
  bitmap(1, ~uint64_t(0) & ~uint64_t(1));  // pages 0-3 free at order 2
  bitmap(0, 0);
  auto got = bytes_of(a.to_vec());
  EXPECT_EQ(got.size(), 96u);
  EXPECT_EQ(got, expect);
  auto back = BuddyAllocator::from_bytes(got);
  ASSERT_TRUE(back);
  EXPECT_EQ(bytes_of(back->to_vec()), got);
  EXPECT_TRUE(back->fits_region(5, 8));
  EXPECT_FALSE(back->fits_region(6, 8));
  EXPECT_FALSE(back->fits_region(5, 16));
}

TEST(BuddyAllocator, AllocationOrderAndSplitting) {
  BuddyAllocator a(5, 8);
  EXPECT_EQ(a.alloc_inner(0), 4u);
  EXPECT_EQ(a.trailing_free_pages(), 0u);
  // No single page is free now, so pages 0-3 split into two pairs and the first pair into pages 0
  // and 1. Page 0 is handed out, leaving page 1 and the pair 2-3.
  EXPECT_EQ(a.alloc_inner(0), 0u);
  EXPECT_EQ(free_blocks(a), (std::vector<std::pair<int, uint32_t>>{{1, 1}, {0, 1}}));
  EXPECT_FALSE(a.alloc_inner(2));
  EXPECT_FALSE(a.alloc_inner(4));

  // A free block of the requested order is taken before a larger one splits.
  BuddyAllocator b(8, 8);
  for (int i = 0; i < 8; ++i) b.alloc_inner(0);
  b.free_inner(5, 0);
  b.free_inner(0, 1);
  EXPECT_EQ(b.alloc_inner(0), 5u);
}

TEST(BuddyAllocator, FreeingMerges) {
  BuddyAllocator a(5, 8);
  for (int i = 0; i < 5; ++i) a.alloc_inner(0);
  a.free_inner(4, 0);  // buddy page 5 lies beyond the region: no merge
  EXPECT_EQ(free_blocks(a), (std::vector<std::pair<int, uint32_t>>{{0, 4}}));
  a.free_inner(2, 0);
  a.free_inner(3, 0);
  EXPECT_EQ(free_blocks(a), (std::vector<std::pair<int, uint32_t>>{{1, 1}, {0, 4}}));
  // Pages 0 and 1 join into a pair, which joins the pair 2-3 into one order 2 block. Merging ends
  // there because pages 4-7 do not fit in five pages.
  a.free_inner(0, 0);
  a.free_inner(1, 0);
  EXPECT_EQ(free_blocks(a), (std::vector<std::pair<int, uint32_t>>{{2, 0}, {0, 4}}));
}

TEST(BuddyAllocator, ResizeAndRecord) {
  BuddyAllocator a(5, 8);
  // Growing adds pages 5-7, which merge with page 4 and then with pages 0-3 into one order 3
  // block. Shrinking has to split that block into exactly what a new region of five pages has.
  a.resize(8);
  EXPECT_EQ(free_blocks(a), (std::vector<std::pair<int, uint32_t>>{{3, 0}}));
  a.resize(5);
  EXPECT_EQ(a.to_vec(), BuddyAllocator(5, 8).to_vec());

  BuddyAllocator full(1u << 20, 1u << 20);
  EXPECT_EQ(full.trailing_free_pages(), 1u << 20);
  // Taking one page out of the single order 20 block leaves one free block at each order from 19
  // down to 0.
  full.record_alloc_inner((1u << 20) - 1, 0);
  EXPECT_EQ(full.trailing_free_pages(), 0u);
  EXPECT_TRUE(full.is_allocated((1u << 20) - 1, 0));
  // Page 0 is free only as part of the order 19 block, so the answer cannot come from the order 0
  // bitmap alone.
  EXPECT_FALSE(full.is_allocated(0, 0));
  EXPECT_THROW(full.record_alloc_inner((1u << 20) - 1, 0), base::Panic);
  EXPECT_THROW(full.record_alloc_inner(0, 21), base::Panic);
  EXPECT_EQ(full.highest_free_order(), 19);
}

TEST(BuddyAllocator, FromBytesRejectsDamagedRecords) {
  BuddyAllocator a(5, 8);
  auto good = bytes_of(a.to_vec());
  auto with32 = [&](size_t off, uint32_t v) {
    auto b = good;
    base::store_u32(b.data() + off, v);
    return b;
  };
  auto overlapping = [&] {
    // Page 0 free at order 0 while pages 0-3 are free at order 2.
    auto b = good;
    // The order 0 bitmap starts at byte 24 and its word 12 bytes later, so bit 0 of byte 36 stands
    // for page 0.
    b[36] &= 0xfe;
    return b;
  }();
  // Offsets 12 and 20 hold the second and fourth end offsets: 40 lies before the first end at 44,
  // and 97 is one past the 96-byte record.
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"empty", {}},
      {"max order 21", [&] { auto b = good; b[0] = 21; return b; }()},
      {"len 0", with32(4, 0)},
      {"len not matching bitmaps", with32(4, 6)},
      {"end offset past record", with32(20, 97)},
      {"end offsets out of order", with32(12, 40)},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"overlapping free blocks", overlapping},
  };
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(BuddyAllocator::from_bytes(bytes)) << name;
}

// Random allocations, frees and resizes against a per-page map, with the
// allocator replaced by its decoded byte form after every step.
TEST(BuddyAllocator, SeededModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    const uint32_t capacity = 512;
    uint32_t len = 300;
    BuddyAllocator a(len, capacity);
    std::vector<int> owner(capacity, 0);  // 0 free, else allocation id
    std::map<int, std::pair<uint32_t, uint8_t>> live;  // id -> (index, order)
    int next_id = 1;

    auto trailing_free = [&] {
      uint32_t n = 0;
      while (n < len && owner[len - 1 - n] == 0) ++n;
      return n;
    };
    // An allocation must succeed exactly when some aligned run of that size is wholly free, which
    // holds only if freed buddies have been merged.
    auto has_aligned_free = [&](uint8_t order) {
      uint32_t size = 1u << order;
      for (uint32_t start = 0; start + size <= len; start += size) {
        bool all = true;
        for (uint32_t p = start; p < start + size && all; ++p) all = owner[p] == 0;
        if (all) return true;
      }
      return false;
    };

    for (int step = 0; step < 1500; ++step) {
      int op = rng() % 10;
      if (op < 5) {
        uint8_t order = uint8_t(rng() % 5);
        bool expect = has_aligned_free(order);
        auto got = a.alloc_inner(order);
        ASSERT_EQ(got.has_value(), expect) << "step " << step;
        if (got) {
          // The allocator returns a block index, not a page: index 3 at order 2 means pages 12-15.
          uint32_t start = *got << order;
          ASSERT_LE(start + (1u << order), len);
          for (uint32_t p = start; p < start + (1u << order); ++p) {
            ASSERT_EQ(owner[p], 0) << "page " << p << " handed out twice";
            owner[p] = next_id;
          }
          live[next_id++] = {*got, order};
        }
      } else if (op < 9 && !live.empty()) {
        auto it = std::next(live.begin(), rng() % live.size());
        auto [index, order] = it->second;
        a.free_inner(index, order);
        for (uint32_t p = index << order; p < (index + 1) << order; ++p) owner[p] = 0;
        live.erase(it);
      } else {
        uint32_t tf = trailing_free();
        // Only free pages at the end are cut off, and at least one page stays. Entries of owner
        // past len are therefore 0, and pages added by a later growth count as free.
        if (rng() % 2 == 0 && len < capacity) {
          len = len + 1 + rng() % (capacity - len);
        } else if (tf > 0 && tf < len) {
          len -= 1 + rng() % tf;
        }
        a.resize(len);
      }
      ASSERT_EQ(a.len(), len);
      uint32_t used = 0;
      for (uint32_t p = 0; p < len; ++p) used += owner[p] != 0;
      ASSERT_EQ(a.count_free_pages(), len - used) << "step " << step;
      ASSERT_EQ(a.trailing_free_pages(), trailing_free()) << "step " << step;
      for (auto& [id, block] : live) ASSERT_TRUE(a.is_allocated_block(block.first, block.second));

      auto bytes = bytes_of(a.to_vec());
      auto back = BuddyAllocator::from_bytes(bytes);
      ASSERT_TRUE(back) << "step " << step;
      ASSERT_EQ(bytes_of(back->to_vec()), bytes);
      ASSERT_TRUE(back->fits_region(len, capacity));
      a = std::move(*back);
    }
  }
}

}  // namespace
}  // namespace zelk
