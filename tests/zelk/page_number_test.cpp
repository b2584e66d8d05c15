/*
 * Checks page numbers and tree headers against bit positions and bytes worked out by hand, so a
 * change to the packing fails even when packing and unpacking still agree with each other. Page
 * addresses, the hash and the page tracker's three states are checked the same way, against fixed
 * results. The tests share no state, but the tracker test is one sequence in which each step
 * relies on the pages inserted and removed before it.
 */
#include "zelk/tree_store/page_store/base.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace zelk {
namespace {

TEST(PageNumber, PacksAndUnpacksToItself) {
  // Includes the largest index for order 0 (20 bits) and for order 1 (19 bits), where a mask that
  // is too narrow would lose bits.
  for (PageNumber p : {PageNumber(0, 0, 0), PageNumber(0, 0, 20), PageNumber(1, 2, 3),
                       PageNumber(0xfffff, 0xfffff, 0), PageNumber(7, 0x7ffff, 1)}) {
    auto bytes = p.to_le_bytes();
    EXPECT_EQ(PageNumber::from_le_bytes(bytes), p) << p.debug_string();
  }
  // The index fills the bits from 0, the region those from 20 and the order the top five from 59.
  EXPECT_EQ(PageNumber(1, 2, 3).to_u64(), 2ull | 1ull << 20 | 3ull << 59);
  auto bytes = PageNumber(1, 2, 3).to_le_bytes();
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[2], 0x10);
  // Order 3 sets bits 59 and 60, which are bits 3 and 4 of byte 7: 0x08 + 0x10 = 0x18.
  EXPECT_EQ(bytes[7], 0x18);
}

TEST(PageNumber, UnpackDropsIndexBitsAboveTheOrdersLimit) {
  // An order-1 page keeps index bits 0-18 only.
  uint64_t packed = 0xfffffull | (1ull << 59);
  EXPECT_EQ(PageNumber::from_u64(packed), PageNumber(0, 0x7ffff, 1));
  // Stray bits 40-58 are ignored; orders beyond 20 keep no index.
  EXPECT_EQ(PageNumber::from_u64((1ull << 45) | 5), PageNumber(0, 5, 0));
  EXPECT_EQ(PageNumber::from_u64((31ull << 59) | 5).page_index(), 0u);
}

TEST(PageNumber, DebugTextAndAddress) {
  EXPECT_EQ(PageNumber(2, 5, 1).debug_string(), "r2.5/1");
  // page size 4096, region of 16 pages, no region header.
  EXPECT_EQ(PageNumber(0, 0, 0).address_range_start(4096, 16 * 4096, 0), 4096u);
  // The leading 4096 skips the file's first page; region 1 then adds 65536 and index 3 of
  // 8192-byte pages adds 24576, giving 94208.
  EXPECT_EQ(PageNumber(1, 3, 1).address_range_start(4096, 16 * 4096, 0),
            4096u + 16 * 4096 + 3 * 8192);
  EXPECT_EQ(PageNumber(1, 3, 1).byte_length(4096), 8192u);
}

TEST(PageNumber, FastHasherMultipliesAndRotates) {
  PageNumber p(1, 2, 3);
  uint64_t h = p.to_u64() * 0xf1357aea2e62a9c5ull;
  EXPECT_EQ(FastHasher64{}(p), (h << 26) | (h >> 38));
}

TEST(BtreeHeader, RoundTripsItsThirtyTwoBytes) {
  // Bytes 0-7 hold the page number, 8-23 the checksum and 24-31 the count, all little-endian.
  BtreeHeader h{PageNumber(3, 9, 2), (Checksum(0x0102030405060708ull) << 64) | 0x1112131415161718ull,
                42};
  auto bytes = h.to_le_bytes();
  EXPECT_EQ(bytes[8], 0x18);   // low half of the checksum first
  EXPECT_EQ(bytes[16], 0x08);
  EXPECT_EQ(bytes[24], 42);
  EXPECT_EQ(BtreeHeader::from_le_bytes(bytes), h);
}

TEST(PageTrackerPolicy, TracksIgnoresAndRefusesAfterClose) {
  auto ignore = PageTrackerPolicy::ignore();
  ignore.insert(PageNumber(0, 1, 0));
  ignore.remove(PageNumber(0, 2, 0));  // nothing tracked, nothing checked

  auto track = PageTrackerPolicy::track();
  track.insert(PageNumber(0, 1, 0));
  track.insert(PageNumber(0, 2, 0));
  EXPECT_THROW(track.insert(PageNumber(0, 1, 0)), base::Panic);
  track.remove(PageNumber(0, 2, 0));
  EXPECT_THROW(track.remove(PageNumber(0, 2, 0)), base::Panic);
  // Closing hands over what is still tracked: page 2 was removed, so page 1 is left.
  auto taken = track.close();
  EXPECT_EQ(taken, (PageNumberSet{PageNumber(0, 1, 0)}));
  try {
    track.insert(PageNumber(0, 3, 0));
    FAIL();
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "Page tracker is closed");
  }
  EXPECT_THROW(track.remove(PageNumber(0, 1, 0)), base::Panic);
}

}  // namespace
}  // namespace zelk
