/*
 * Checks how a database file divides into one header page, full regions and an optional trailing
 * region. A layout comes from a wanted number of data bytes, from an existing file length, or
 * straight from the constructor, and the tests compare its region counts, page counts and total
 * length. The length is one sum throughout: the header page, the full regions, then the trailing
 * region with its own header pages.
 */
#include "zelk/tree_store/page_store/layout.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/panic.h"

namespace zelk {
namespace {

constexpr uint32_t P = 4096;
constexpr uint32_t C = 1u << 20;

TEST(DatabaseLayout, CalculateTable) {
  struct Case {
    uint64_t desired;
    uint32_t full_regions;
    std::optional<uint32_t> trailing;
    uint64_t len;
  };
  const uint64_t region = uint64_t(C) * P;
  // The wanted size is rounded up to whole pages and leaves out the header page: 1048577 bytes
  // need 257 pages, so the file has 258. Exactly one region's worth stays a trailing region of C
  // pages, while two regions' worth count as two full ones.
  const Case cases[] = {
      {1048576, 0, 256, 1052672},
      {1048577, 0, 257, P + 257ull * P},
      {(1ull << 32) + 1, 1, 1, P + region + P},
      {2 * region, 2, std::nullopt, P + 2 * region},
      {region, 0, C, P + region},
  };
  for (const auto& c : cases) {
    auto l = DatabaseLayout::calculate(c.desired, C, 0, P);
    EXPECT_EQ(l.num_full_regions(), c.full_regions) << c.desired;
    ASSERT_EQ(l.trailing_region().has_value(), c.trailing.has_value()) << c.desired;
    if (c.trailing) {
      EXPECT_EQ(l.trailing_region()->num_pages(), *c.trailing);
    }
    EXPECT_EQ(l.full_region_layout(), RegionLayout(C, 0, P));
    EXPECT_EQ(l.len(), c.len) << c.desired;
  }
}

TEST(DatabaseLayout, RecalculateFromFileLength) {
  const uint32_t cap = 64;
  const uint64_t region = uint64_t(cap) * P;
  // Header page plus 2.5 regions.
  auto l = DatabaseLayout::recalculate(P + 2 * region + region / 2, 0, cap, P);
  EXPECT_EQ(l.num_full_regions(), 2u);
  ASSERT_TRUE(l.trailing_region());
  EXPECT_EQ(l.trailing_region()->num_pages(), 32u);
  // A partial page at the end is ignored.
  l = DatabaseLayout::recalculate(P + 2 * region + 3 * P + 100, 0, cap, P);
  EXPECT_EQ(l.trailing_region()->num_pages(), 3u);
  EXPECT_EQ(l.len(), P + 2 * region + 3 * P);
  // A rest smaller than one page leaves no trailing region.
  l = DatabaseLayout::recalculate(P + 2 * region + 100, 0, cap, P);
  EXPECT_EQ(l.num_full_regions(), 2u);
  EXPECT_FALSE(l.trailing_region());
  // Region header pages count before the trailing region's data.
  l = DatabaseLayout::recalculate(P + region + 2 * P + 1 * P, 1, cap - 1, P);
  // The full region takes 1 + 63 pages; of the 3 pages left, 1 is the region header and 2 hold
  // data.
  EXPECT_EQ(l.num_full_regions(), 1u);
  EXPECT_EQ(l.trailing_region()->num_pages(), 2u);
}

TEST(DatabaseLayout, ReduceLastRegion) {
  auto l = DatabaseLayout(RegionLayout(64, 0, P), 2, std::nullopt);
  // With no trailing region to shorten, the last full region becomes one of 64 - 10 = 54 pages.
  l.reduce_last_region(10);
  EXPECT_EQ(l.num_full_regions(), 1u);
  EXPECT_EQ(l.trailing_region(), RegionLayout(54, 0, P));
  l.reduce_last_region(54);
  EXPECT_EQ(l.num_full_regions(), 1u);
  EXPECT_FALSE(l.trailing_region());
  EXPECT_EQ(l.num_regions(), 1u);
  l.reduce_last_region(64);  // the whole last full region goes
  EXPECT_EQ(l.num_regions(), 0u);
  auto t = DatabaseLayout(RegionLayout(64, 0, P), 0, RegionLayout(5, 0, P));
  // Taking more pages than the last region holds panics.
  EXPECT_THROW(t.reduce_last_region(6), base::Panic);
}

TEST(DatabaseLayout, RegionAddressesAndDebugText) {
  auto l = DatabaseLayout(RegionLayout(64, 0, P), 2, RegionLayout(3, 0, P));
  EXPECT_EQ(l.num_regions(), 3u);
  EXPECT_EQ(l.region_base_address(0), P);
  // The trailing region starts where a full one would: 4096 + 2 * 64 * 4096 = 528384.
  EXPECT_EQ(l.region_base_address(2), P + 2ull * 64 * P);
  EXPECT_EQ(l.region_layout(2).num_pages(), 3u);
  EXPECT_EQ(l.region_layout(1).num_pages(), 64u);
  EXPECT_EQ(l.len(), P + 2ull * 64 * P + 3 * P);
  std::ostringstream os;
  os << RegionLayout(3, 0, P);
  EXPECT_EQ(os.str(), "RegionLayout { num_pages: 3, header_pages: 0, page_size: 4096 }");
  EXPECT_THROW(RegionLayout(0, 0, P), base::Panic);
}

}  // namespace
}  // namespace zelk
