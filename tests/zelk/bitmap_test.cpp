/*
 * Tests a bitmap stored as a tree of 64-bit words, in which a bit of an upper level is set when
 * the whole word below it is full. That rule lets a search for the first clear bit descend from
 * the root, and each set or clear has to carry its effect upwards. The tests pin the shape of the
 * levels, the exact bytes of the record and the refusal of inconsistent records. A seeded random
 * walk then compares the search with a plain set.
 */
#include "zelk/tree_store/page_store/bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/le.h"
#include "base/panic.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The third argument sets the height: 1048576 exceeds 64^3 = 262144, so there are four levels,
// although 1000 bits alone would fit in two. All bits start set.
BtreeBitmap tracker_like() { return BtreeBitmap::new_padded(1000, 1000, 1048576); }

TEST(BtreeBitmap, ThousandBitRecordIs188Bytes) {
  auto b = tracker_like();
  ASSERT_EQ(b.get_height(), 4u);
  EXPECT_EQ(b.get_level(0).len(), 1u);
  EXPECT_EQ(b.get_level(1).len(), 1u);
  EXPECT_EQ(b.get_level(2).len(), 16u);
  EXPECT_EQ(b.get_level(3).len(), 1000u);
  EXPECT_EQ(b.get_level(3).words().size(), 16u);

  Bytes expect;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) expect.push_back(uint8_t(v >> (8 * i))); };
  auto ones = [&](int words) { expect.insert(expect.end(), size_t(words) * 8, 0xff); };
  // The height, then the end offset of each level. The header takes 4 + 4 * 4 = 20 bytes; the
  // three upper levels take 4 + 8 bytes each and end at 32, 44 and 56; the last takes 4 + 16 * 8 =
  // 132 and ends at 188.
  u32(4); u32(32); u32(44); u32(56); u32(188);
  u32(1); ones(1);
  u32(1); ones(1);
  u32(16); ones(1);
  u32(1000); ones(16);
  auto got = bytes_of(b.to_vec());
  EXPECT_EQ(got.size(), 188u);
  EXPECT_EQ(got, expect);
  EXPECT_EQ(b.serialized_len(), 188u);
  EXPECT_EQ(BtreeBitmap::from_bytes(got), b);
}

TEST(BtreeBitmap, EmptyAndSmallShapes) {
  auto empty = BtreeBitmap::new_padded(0, 0, 0);
  EXPECT_EQ(empty.get_height(), 1u);
  EXPECT_EQ(empty.get_level(0).words().size(), 0u);
  EXPECT_FALSE(empty.find_first_unset());
  EXPECT_EQ(bytes_of(empty.to_vec()), (Bytes{1, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BtreeBitmap::from_bytes(bytes_of(empty.to_vec())), empty);

  // One word holds 64 bits, so the 65th needs a second word and a root above it with one bit for
  // each. The limits below follow the same way: 64^2 = 4096 and 64^4 = 16777216.
  EXPECT_EQ(BtreeBitmap::new_padded(64, 64, 64).get_height(), 1u);
  auto b65 = BtreeBitmap::new_padded(65, 65, 65);
  ASSERT_EQ(b65.get_height(), 2u);
  EXPECT_EQ(b65.get_level(0).len(), 2u);
  EXPECT_EQ(bitmap_levels(0), 1u);
  EXPECT_EQ(bitmap_levels(4096), 2u);
  EXPECT_EQ(bitmap_levels(4097), 3u);
  EXPECT_EQ(bitmap_levels(16777216), 4u);
}

TEST(BtreeBitmap, SearchSetAndClear) {
  auto b = tracker_like();
  EXPECT_FALSE(b.find_first_unset());
  b.clear(999);
  EXPECT_EQ(b.find_first_unset(), 999u);
  b.clear(5);
  EXPECT_EQ(b.find_first_unset(), 5u);
  b.set(5);
  EXPECT_EQ(b.find_first_unset(), 999u);
  // Spare bits 1000-1023 stay set, so the search never reaches them.
  EXPECT_EQ(b.get_level(3).words()[15] >> 40, 0xffffffull);

  auto c = tracker_like();
  // Bit 70 lies in word 1 of the lowest level, so bit 1 above it goes clear, and with it bit 0 of
  // both levels higher up. Setting it again makes each word full and restores all three.
  c.clear(70);
  EXPECT_FALSE(c.get_level(2).get(1));
  EXPECT_FALSE(c.get_level(1).get(0));
  EXPECT_FALSE(c.get_level(0).get(0));
  EXPECT_TRUE(c.get_level(2).get(0));
  c.set(70);
  EXPECT_TRUE(c.get_level(2).get(1));
  EXPECT_TRUE(c.get_level(1).get(0));
  EXPECT_TRUE(c.get_level(0).get(0));

  // The bound is the length of 1000 bits, not the 1024 that the words could hold.
  EXPECT_THROW(c.set(1000), base::Panic);
  try {
    c.clear(1000);
    FAIL();
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "1000 must be less than 1000");
  }
}

TEST(BtreeBitmap, ResizeGrowsAndShrinksKeepingWords) {
  auto b = tracker_like();
  b.clear(3);
  b.resize(2000, true);
  EXPECT_EQ(b.get_level(0).len(), 1u);
  EXPECT_EQ(b.get_level(1).len(), 1u);
  EXPECT_EQ(b.get_level(2).len(), 32u);
  EXPECT_EQ(b.get_level(3).len(), 2000u);
  for (uint32_t i = 1000; i < 2000; ++i) ASSERT_TRUE(b.get(i));
  EXPECT_FALSE(b.get(3));
  // Bit 3 is the only clear one; setting it lets the search after the shrink come back empty.
  b.set(3);
  b.resize(500, true);
  EXPECT_EQ(b.len(), 500u);
  // Shrinking lowers the length but keeps the 32 words that 2000 bits needed.
  EXPECT_EQ(b.get_level(3).words().size(), 32u);
  EXPECT_FALSE(b.find_first_unset());
}

// Damaged records are refused instead of being trusted.
TEST(BtreeBitmap, FromBytesRejectsDamagedRecords) {
  auto good = bytes_of(tracker_like().to_vec());
  // Overwrites one 32-bit field of a good record. Offset 0 is the height, 4 to 16 are the level
  // ends and 56 is the length of the lowest level, whose words start at 60.
  auto with = [&](size_t off, uint32_t v) {
    auto b = good;
    base::store_u32(b.data() + off, v);
    return b;
  };
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"empty", {}},
      {"short", Bytes(good.begin(), good.begin() + 3)},
      {"height 0", with(0, 0)},
      {"height huge", with(0, 1000000)},
      {"end past record", with(16, 189)},
      {"end before previous", with(8, 20)},
      {"level not 4 + 8k", with(12, 43)},
      {"truncated", Bytes(good.begin(), good.end() - 8)},
      {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }()},
      {"len beyond words", with(56, 1100)},
      {"root over 64 bits", [&] {
         // A single-level bitmap whose root holds 128 bits.
         Bytes b;
         auto add = [&](uint64_t v, int n) { for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i))); };
         // The end offset is right, 4 + 4 + 4 + 16 = 28, so the only thing wrong is a root of two
         // words.
         add(1, 4); add(28, 4); add(128, 4); add(~0ull, 8); add(~0ull, 8);
         return b;
       }()},
      {"clear spare bit", [&] { auto b = good; b[187] = 0x7f; return b; }()},
      {"parent says full, child is not", [&] { auto b = good; b[60] = 0xfe; return b; }()},
      {"parent says free, child is full", [&] { auto b = good; b[48] = 0xfe; return b; }()},
  };
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(BtreeBitmap::from_bytes(bytes)) << name;
}

// A random walk of sets and clears against a plain set, with byte round trips.
TEST(BtreeBitmap, MatchesNaiveModel) {
  std::mt19937 rng(7);
  auto b = BtreeBitmap::new_padded(5000, 5000, 300000);
  std::set<uint32_t> clear;
  for (int step = 0; step < 4000; ++step) {
    uint32_t i = rng() % b.len();
    // Clears are twice as likely as sets, so the first clear bit keeps moving.
    if (rng() % 3 == 0) {
      b.set(i);
      clear.erase(i);
    } else {
      b.clear(i);
      clear.insert(i);
    }
    // The set is ordered, so its first element is the lowest clear bit.
    auto want = clear.empty() ? std::nullopt : std::optional<uint32_t>(*clear.begin());
    ASSERT_EQ(b.find_first_unset(), want);
    if (step % 100 == 0) {
      ASSERT_EQ(BtreeBitmap::from_bytes(bytes_of(b.to_vec())), b);
    }
  }
}

}  // namespace
}  // namespace zelk
