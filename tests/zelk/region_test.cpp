/*
 * Tests the two levels that find free pages: a tracker with one bitmap per order, telling which
 * regions may have room, and a buddy allocator inside each region. A set bit means the region is
 * full or absent. A fresh tracker bit for an existing region is a hint, which a failed allocation
 * corrects. The first tests fix the record's bytes and the effects of resizing; the last runs
 * random operations beside a plain map of pages and carries on from decoded copies, so state lost
 * in encoding shows up in later steps.
 */
#include "zelk/tree_store/page_store/region.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/le.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

constexpr uint32_t P = 4096;
// Region capacity in pages, 2^20, so a full region is exactly one block of order 20.
constexpr uint32_t C = 1u << 20;

TEST(RegionTracker, FreshTrackerIs4036Bytes) {
  RegionTracker t(1000, 21);
  auto b = bytes_of(t.to_vec());
  // 4036 is a 4-byte count, 21 lengths of 4 bytes (84) and 21 bitmaps of 188 bytes (3948). The
  // bitmaps therefore start at byte 88.
  ASSERT_EQ(b.size(), 4036u);
  EXPECT_EQ(t.serialized_len(), 4036u);
  EXPECT_EQ(base::load_u32(b.data()), 21u);
  for (int k = 0; k < 21; ++k) EXPECT_EQ(base::load_u32(b.data() + 4 + 4 * k), 188u);
  // Each tracker is the all-set 1000-bit bitmap.
  auto one = bytes_of(BtreeBitmap::new_padded(1000, 1000, C).to_vec());
  EXPECT_EQ(Bytes(b.begin() + 88, b.begin() + 88 + 188), one);
  EXPECT_EQ(Bytes(b.end() - 188, b.end()), one);
  auto back = RegionTracker::from_bytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_TRUE(back->fits_regions(1));
  EXPECT_TRUE(back->fits_regions(1000));
  EXPECT_FALSE(back->fits_regions(1001));
}

TEST(RegionTracker, FromBytesRejectsDamagedRecords) {
  RegionTracker t(1000, 21);
  t.mark_free(20, 0);
  auto good = bytes_of(t.to_vec());
  // Overwrites one u32 in a copy, so each case below differs from a valid record in a single
  // field.
  auto with32 = [&](size_t off, uint32_t v) {
    auto b = good;
    base::store_u32(b.data() + off, v);
    return b;
  };
  // Offset 0 holds the count, 4 the first length and 84 (4 + 4 * 20) the last. A last length of
  // 189 would end one byte past the record.
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"empty", {}},
      {"no trackers", with32(0, 0)},
      {"too many trackers", with32(0, 22)},
      {"length past record", with32(84, 189)},
      {"length too short", with32(4, 187)},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(RegionTracker::from_bytes(bytes)) << name;

  // Decodes, but says region 5 has space in a one-region file.
  auto other = t;
  // Region 5 exists only in a file of six regions or more, which is why the same record fits 6 and
  // not 1.
  other.mark_free(3, 5);
  auto decoded = RegionTracker::from_bytes(bytes_of(other.to_vec()));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->fits_regions(1));
  EXPECT_TRUE(decoded->fits_regions(6));
  // Fewer orders than the store uses.
  EXPECT_FALSE(RegionTracker::from_bytes(bytes_of(RegionTracker(1000, 3).to_vec()))->fits_regions(1));
}

TEST(Allocators, NewForOneTrailingRegion) {
  // A trailing region of 256 pages can hold at most one block of order 8, although its allocator
  // has orders up to 20.
  DatabaseLayout layout(RegionLayout(C, 0, P), 0, RegionLayout(256, 0, P));
  Allocators a(layout);
  ASSERT_EQ(a.region_allocators.size(), 1u);
  EXPECT_EQ(a.region_allocators[0].len(), 256u);
  EXPECT_EQ(a.region_allocators[0].max_order(), 20);
  for (uint8_t o = 0; o <= 20; ++o) {
    // Before any allocation, region 0 is offered even for orders it is too small to serve. Region
    // 1 does not exist, so its bit stays set.
    EXPECT_EQ(a.region_tracker.find_free(o), 0u);
    EXPECT_TRUE(a.region_tracker.tracker(o).get(1));
  }
  // Region 0 cannot serve order 9: it is marked full for 9..20.
  EXPECT_FALSE(a.allocate(9));
  // The failed request must not mark smaller orders as full, or the order-8 allocation below would
  // find no region.
  EXPECT_EQ(a.region_tracker.find_free(8), 0u);
  for (uint8_t o = 9; o <= 20; ++o) EXPECT_FALSE(a.region_tracker.find_free(o));
  auto page = a.allocate(8);
  EXPECT_EQ(page, PageNumber(0, 0, 8));

  auto before = a.region_tracker.to_vec();
  // Resizing to the same layout must keep the full marks learned above, not reset them to free.
  a.resize_to(layout);
  EXPECT_EQ(a.region_tracker.to_vec(), before);
}

TEST(Allocators, GrowShrinkAndTrackerGrowth) {
  DatabaseLayout small(RegionLayout(C, 0, P), 0, RegionLayout(256, 0, P));
  Allocators a(small);
  // The trailing region of 256 pages becomes a full one. Its old and new pages must merge into a
  // single order-20 block, as the next checks show.
  a.resize_to(DatabaseLayout(RegionLayout(C, 0, P), 1, std::nullopt));
  EXPECT_EQ(a.region_allocators[0].len(), C);
  EXPECT_EQ(a.region_allocators[0].highest_free_order(), 20);
  EXPECT_EQ(a.region_allocators[0].count_free_pages(), C);
  for (uint8_t o = 0; o <= 20; ++o) EXPECT_EQ(a.region_tracker.find_free(o), 0u);

  // Small regions so a file of 1001 regions stays cheap.
  DatabaseLayout many(RegionLayout(4, 0, P), 1000, std::nullopt);
  Allocators b(many);
  EXPECT_EQ(b.region_tracker.len(), 1000u);
  // The tracker starts with room for 1000 regions, so region index 1000 is the first that forces
  // it to grow.
  b.resize_to(DatabaseLayout(RegionLayout(4, 0, P), 1001, std::nullopt));
  EXPECT_EQ(b.region_tracker.len(), 1001u);
  EXPECT_EQ(b.region_allocators.size(), 1001u);
  // Order 2 is a whole 4-page region. The clear bits show that the added region has space and that
  // region 999 kept its own through the growth.
  EXPECT_FALSE(b.region_tracker.tracker(2).get(1000));
  EXPECT_FALSE(b.region_tracker.tracker(2).get(999));

  DatabaseLayout three(RegionLayout(4, 0, P), 3, std::nullopt);
  Allocators c(three);
  c.resize_to(DatabaseLayout(RegionLayout(4, 0, P), 2, std::nullopt));
  EXPECT_EQ(c.region_allocators.size(), 2u);
  // Shrinking keeps the tracker's length but sets the removed region's bit at each order, so a
  // search cannot return a region without an allocator.
  EXPECT_EQ(c.region_tracker.len(), 1000u);
  for (uint8_t o = 0; o < 21; ++o) EXPECT_TRUE(c.region_tracker.tracker(o).get(2));
  // Trimming the last region's free tail.
  c.resize_to(DatabaseLayout(RegionLayout(4, 0, P), 1, RegionLayout(1, 0, P)));
  EXPECT_EQ(c.region_allocators[1].len(), 1u);
}

// Allocation across regions, frees, growth and trimming against a per-page
// map; tracker and every region allocator go through their byte form after
// each step.
TEST(Allocators, SeededModel) {
  const uint32_t cap = 64;
  for (uint32_t seed : {11u, 12u}) {
    std::mt19937 rng(seed);
    // Starts from 40 pages, below the 64-page region size, so growth has to extend a partial
    // region before it adds others.
    DatabaseLayout layout = DatabaseLayout::calculate(40 * P, cap, 0, P);
    Allocators a(layout);
    // Holds one entry per allocated page, not per block, so its size can be compared with the
    // allocators' page counts.
    std::map<std::pair<uint32_t, uint32_t>, int> owner;  // (region, page) -> id
    std::map<int, PageNumber> live;
    int next_id = 1;
    auto pages_of = [](PageNumber p) {
      std::vector<std::pair<uint32_t, uint32_t>> out;
      // Turns a block into single pages: index 3 at order 2 gives pages 12 to 15.
      for (uint32_t i = p.page_index() << p.page_order(); i < (p.page_index() + 1) << p.page_order(); ++i)
        out.emplace_back(p.region(), i);
      return out;
    };

    for (int step = 0; step < 800; ++step) {
      int op = rng() % 10;
      if (op < 5) {
        uint8_t order = uint8_t(rng() % 4);
        auto page = a.allocate(order);
        if (!page) {
          // Grow as the page manager does: at least double, region by region.
          uint64_t data = layout.len() - P;
          // Doubling alone may not fit the block once the store has been trimmed. With 4 data
          // pages and order 3, doubling gives 8 pages, while the second term gives 4 + 16 = 20.
          layout = DatabaseLayout::calculate(std::max<uint64_t>(2 * data, data + (2ull * P << order)), cap, 0, P);
          a.resize_to(layout);
          page = a.allocate(order);
          ASSERT_TRUE(page) << "growth left no room";
        }
        ASSERT_LT(page->region(), layout.num_regions());
        // The block must end inside its region, which matters for a shorter last region.
        ASSERT_LE((page->page_index() + 1) << order, layout.region_layout(page->region()).num_pages());
        for (auto key : pages_of(*page)) {
          ASSERT_EQ(owner.count(key), 0u) << "page handed out twice, step " << step;
          owner[key] = next_id;
        }
        live[next_id++] = *page;
      } else if (op < 9 && !live.empty()) {
        auto it = std::next(live.begin(), rng() % live.size());
        a.free(it->second);
        for (auto key : pages_of(it->second)) owner.erase(key);
        live.erase(it);
      } else {
        uint32_t last = layout.num_regions() - 1;
        uint32_t tf = a.region_allocators[last].trailing_free_pages();
        uint32_t len = a.region_allocators[last].len();
        // Only free pages at the end may be cut. A region that is wholly free goes as a whole,
        // unless it is the only one left.
        if (tf > 0 && (tf < len || layout.num_regions() > 1)) {
          auto smaller = layout;
          // With 5 free tail pages in a region still in use, 1 to 5 of them are cut; the used
          // pages before them stay.
          smaller.reduce_last_region(tf == len ? tf : 1 + rng() % tf);
          layout = smaller;
          a.resize_to(layout);
        }
      }
      ASSERT_EQ(a.region_allocators.size(), layout.num_regions());
      uint64_t free_pages = 0, total = 0;
      for (uint32_t r = 0; r < layout.num_regions(); ++r) {
        ASSERT_EQ(a.region_allocators[r].len(), layout.region_layout(r).num_pages());
        free_pages += a.region_allocators[r].count_free_pages();
        total += layout.region_layout(r).num_pages();
      }
      // Pages not free must equal pages owned, which exposes both leaked pages and pages freed
      // twice.
      ASSERT_EQ(total - free_pages, owner.size()) << "step " << step;

      auto tracker = RegionTracker::from_bytes(bytes_of(a.region_tracker.to_vec()));
      ASSERT_TRUE(tracker && tracker->fits_regions(layout.num_regions())) << "step " << step;
      std::vector<BuddyAllocator> regions;
      for (uint32_t r = 0; r < layout.num_regions(); ++r) {
        auto back = BuddyAllocator::from_bytes(bytes_of(a.region_allocators[r].to_vec()));
        // Decoding alone is not enough: the allocator must also match this region's page count and
        // the shared capacity.
        ASSERT_TRUE(back && back->fits_region(layout.region_layout(r).num_pages(), cap));
        regions.push_back(std::move(*back));
      }
      // The decoded copies replace the originals, so the next step runs on them.
      a = Allocators(std::move(*tracker), std::move(regions));
    }
  }
}

}  // namespace
}  // namespace zelk
