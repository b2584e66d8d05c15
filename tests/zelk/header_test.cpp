/*
 * Checks the database header's byte format and the decisions made from it when a store is opened.
 * The header has a 64-byte front part with signature, flags and layout, then two commit slots at
 * offsets 64 and 192, each with its own checksum. Reading it yields both the header and a repair
 * info that says what was damaged; pick_primary_for_repair then uses that info to choose a slot,
 * and validate_layout judges the layout fields separately. The tests mostly start from a fresh
 * header's bytes and change a few of them.
 */
#include "zelk/tree_store/page_store/header.h"

#include <gtest/gtest.h>

#include <vector>

#include <xxhash.h>

#include "base/le.h"
#include "base/panic.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

// Computes the checksum independently of the header code, so tests can both check stored values
// and re-seal a slot they have edited. The low 64 bits of the hash go in the low half, matching
// the order in which a slot stores them.
Checksum hash128(std::span<const uint8_t> bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Checksum(h.low64) | (Checksum(h.high64) << 64);
}

// No full region, and one partial region of 257 pages, or 1052672 bytes at 4096 each. The
// full-region capacity of 1 << 20 pages is recorded even though no region has that size yet.
DatabaseLayout new_file_layout() {
  return DatabaseLayout(RegionLayout(1u << 20, 0, 4096), 0, RegionLayout(257, 0, 4096));
}

std::array<uint8_t, DB_HEADER_SIZE> fresh_bytes() {
  return DatabaseHeader::fresh(new_file_layout()).to_bytes(true);
}

// Just for bytes that from_bytes accepts, damaged or not: the result is dereferenced in either
// case. A slot of version 1 or 2 makes from_bytes return an error, so tests of those call it
// directly.
HeaderRepairInfo read_info(const std::array<uint8_t, DB_HEADER_SIZE>& b) {
  auto r = DatabaseHeader::from_bytes(b);
  EXPECT_TRUE(r.has_value());
  return r->second;
}

// Compares with literal bytes because a round trip can't notice a format change made in both
// to_bytes and from_bytes, which would leave existing files unreadable.
TEST(Header, FreshHeaderBytes) {
  auto b = fresh_bytes();
  const Bytes first32 = {0x7a, 0x65, 0x6c, 0x6b, 0x1a, 0x0a, 0xa9, 0x0d, 0x0a, 0x04, 0x00,
                         0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 32), first32);
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 64), Bytes(32, 0));
  // An empty version-3 slot with id 0: its checksum, low half first.
  const Bytes empty_slot_checksum = {0x1a, 0x6a, 0xb5, 0xef, 0x61, 0xd1, 0x80, 0x8d,
                                     0x07, 0x2c, 0x03, 0x93, 0x86, 0xfb, 0xbc, 0x3f};
  // Each slot is 128 bytes: 112 of content beginning with the version, then 16 of checksum. Both
  // slots of a fresh header are equal, so either one is valid to read.
  for (size_t slot : {64u, 192u}) {
    EXPECT_EQ(b[slot], 3);
    EXPECT_EQ(Bytes(b.begin() + slot + 1, b.begin() + slot + 112), Bytes(111, 0));
    EXPECT_EQ(Bytes(b.begin() + slot + 112, b.begin() + slot + 128), empty_slot_checksum);
  }
  auto [h, info] = *DatabaseHeader::from_bytes(b);
  EXPECT_EQ(h, DatabaseHeader::fresh(new_file_layout()));
  EXPECT_FALSE(info.invalid_magic_number || info.primary_corrupted || info.secondary_corrupted);
  EXPECT_EQ(h.layout(), new_file_layout());
}

// Fixes the helper itself against a known hash with its halves the right way round. If they were
// swapped, the slot edited and re-sealed further below would be reported as corrupted.
TEST(Header, XxhOfAbcStoresLowHalfFirst) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  Checksum c = hash128(abc);
  EXPECT_EQ(uint64_t(c >> 64), 0x06b05ab6733a6185ull);
  EXPECT_EQ(uint64_t(c), 0x78af5f94892f3950ull);
}

// A header without the signature is still parsed and only flagged in the repair info, so its other
// fields stay available and the caller decides what a missing signature means.
TEST(Header, MagicOnlyChangesTheFirstNineBytes) {
  auto h = DatabaseHeader::fresh(new_file_layout());
  auto with = h.to_bytes(true), without = h.to_bytes(false);
  EXPECT_EQ(Bytes(without.begin(), without.begin() + 9), Bytes(9, 0));
  EXPECT_EQ(Bytes(with.begin() + 9, with.end()), Bytes(without.begin() + 9, without.end()));
  EXPECT_TRUE(read_info(without).invalid_magic_number);
}

// 0x05 is binary 101: bit 0 selects slot 1, bit 1 (recovery) is clear and bit 2 (two-phase) is
// set. No checksum needs redoing, since the slot checksums don't cover this byte.
TEST(Header, FlagsByte) {
  auto b = fresh_bytes();
  b[9] = 0x05;
  auto [h, info] = *DatabaseHeader::from_bytes(b);
  EXPECT_EQ(h.primary_slot, 1);
  EXPECT_FALSE(h.recovery_required);
  EXPECT_TRUE(h.two_phase_commit);
  b[9] = 0xfa;  // bits 3-7 set, plus recovery
  auto [h2, info2] = *DatabaseHeader::from_bytes(b);
  EXPECT_EQ(h2.primary_slot, 0);
  EXPECT_TRUE(h2.recovery_required);
  EXPECT_FALSE(h2.two_phase_commit);
  // Of 0xfa only bit 1 carries a meaning, so it is written back as 0x02: unknown bits are ignored
  // on reading and not preserved.
  EXPECT_EQ(h2.to_bytes(true)[9], 0x02);
}

TEST(Header, SlotRoundTripAndPresentByte) {
  TransactionHeader t;
  // The shift puts 12345 << 6 in the upper 64 bits and 99 in the lower, so a round trip that loses
  // or swaps a half of the checksum shows up.
  t.data_root = BtreeHeader{PageNumber(0, 7, 0), Checksum(12345) << 70 | 99, 3};
  t.system_root = BtreeHeader{PageNumber(1, 2, 3), 0, 0};
  t.transaction_id = 0x1122334455667788ull;
  auto b = t.to_bytes();
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(base::load_u64(b.data() + 8), PageNumber(0, 7, 0).to_u64());
  // The data root's number is at 8 and the system root's at 40, so each root takes 32 bytes. The
  // presence bytes at 1 and 2 tell a stored root from an absent one.
  EXPECT_EQ(base::load_u64(b.data() + 40), PageNumber(1, 2, 3).to_u64());
  EXPECT_EQ(base::load_u64(b.data() + 104), t.transaction_id);
  auto [back, corrupted] = *TransactionHeader::from_bytes(b);
  EXPECT_FALSE(corrupted);
  EXPECT_EQ(back, t);

  // Present byte 2 reads as present; the checksum must cover the change.
  b[1] = 2;
  // Covers bytes 0 to 111, leaving out the checksum's own 16. Without this step the slot would be
  // reported corrupted and the test would say nothing about how a presence byte of 2 is read.
  auto sum = hash128(std::span(b).first(112));
  base::store_u64(b.data() + 112, uint64_t(sum));
  base::store_u64(b.data() + 120, uint64_t(sum >> 64));
  auto [back2, corrupted2] = *TransactionHeader::from_bytes(b);
  EXPECT_FALSE(corrupted2);
  EXPECT_EQ(back2.data_root, t.data_root);
}

// The slots must fail independently, because repair falls back on one when the other was torn by a
// crash. One flipped bit in any content byte after the version must be noticed, and must not cast
// doubt on the other slot.
TEST(Header, ChangedSlotBytesCorruptOnlyThatSlot) {
  auto base_bytes = fresh_bytes();
  for (size_t i = 0; i < 112; ++i) {
    if (i == 0) continue;  // the version byte has its own rules
    for (size_t slot : {64u, 192u}) {
      auto b = base_bytes;
      b[slot + i] ^= 0x40;
      auto info = read_info(b);
      EXPECT_EQ(info.primary_corrupted, slot == 64) << i;
      EXPECT_EQ(info.secondary_corrupted, slot == 192) << i;
    }
  }
  // No slot checksum covers the front part, so damage there leaves both slots valid. Parsing
  // succeeds even with garbled layout fields; rejecting those is left to validate_layout.
  for (size_t i = 0; i < 64; ++i) {
    if (i == 9) continue;  // flags choose the primary
    auto b = base_bytes;
    b[i] ^= 0x40;
    auto info = read_info(b);
    EXPECT_FALSE(info.primary_corrupted || info.secondary_corrupted) << i;
  }
}

// The version is looked at apart from the checksum: changing it to 1 or 2 also breaks the stored
// checksum, yet the result must be UpgradeRequired with that version, not a corrupted slot.
TEST(Header, VersionByteOfASlot) {
  // Old formats refuse the whole header, whichever slot holds them.
  for (uint8_t v : {1, 2}) {
    for (size_t slot : {64u, 192u}) {
      auto b = fresh_bytes();
      b[slot] = v;
      auto r = DatabaseHeader::from_bytes(b);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(DatabaseError::Kind::UpgradeRequired));
      EXPECT_EQ(r.error().version(), v);
    }
  }
  // A garbled version byte only marks that slot corrupted.
  for (uint8_t v : {0, 4, 0xff}) {
    auto b = fresh_bytes();
    b[192] = v;
    auto info = read_info(b);
    EXPECT_FALSE(info.primary_corrupted);
    EXPECT_TRUE(info.secondary_corrupted);
    b = fresh_bytes();
    b[64] = v;
    info = read_info(b);
    EXPECT_TRUE(info.primary_corrupted);
    EXPECT_FALSE(info.secondary_corrupted);
  }
}

// Without two-phase commit the valid slot with the higher id wins: ids 7 and 8 give slot 1, a tie
// at 7 keeps slot 0, and a corrupted primary gives way even to an older secondary with id 6. With
// two-phase commit the primary was synced before it was made primary, so it is kept although the
// secondary has id 8, and finding it corrupted is an error even if the secondary is valid.
TEST(Header, PickPrimaryForRepairTable) {
  struct Case {
    bool two_phase;
    bool primary_corrupted;
    bool secondary_corrupted;
    uint64_t primary_id;
    uint64_t secondary_id;
    int expect_primary;  // -1: error
    const char* error;
  };
  const Case cases[] = {
      {false, false, false, 7, 8, 1, ""},
      {false, false, true, 7, 8, 0, ""},
      {false, false, false, 7, 7, 0, ""},
      {false, false, false, 8, 7, 0, ""},
      {false, true, false, 7, 6, 1, ""},
      {false, true, true, 7, 8, -1, "Both commit slots are corrupted"},
      {true, false, false, 7, 8, 0, ""},
      {true, false, true, 7, 8, 0, ""},
      {true, true, false, 7, 8, -1, "Primary is corrupted despite 2-phase commit"},
      {true, true, true, 7, 8, -1, "Primary is corrupted despite 2-phase commit"},
  };
  for (const auto& c : cases) {
    auto h = DatabaseHeader::fresh(new_file_layout());
    h.two_phase_commit = c.two_phase;
    h.transaction_slots[0].transaction_id = c.primary_id;
    h.transaction_slots[1].transaction_id = c.secondary_id;
    // The leading false is the signature flag, which is not varied here. Slot 0 is the primary of
    // a fresh header, so on success primary_slot shows whether the call switched.
    auto r = h.pick_primary_for_repair({false, c.primary_corrupted, c.secondary_corrupted});
    if (c.expect_primary < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().to_string(), std::string("DB corrupted: ") + c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(h.primary_slot, c.expect_primary);
    }
  }
}

TEST(Header, LayoutFieldsAreValidated) {
  auto good = DatabaseHeader::fresh(new_file_layout());
  EXPECT_TRUE(good.validate_layout().has_value());
  struct Case {
    uint32_t page_size, capacity, full, trailing;
  };
  // Each row departs in one field from 4096, 256, 0, 1. Some values are wrong only in relation to
  // another: 257 trailing pages exceed a capacity of 256, though the good header has 257 under a
  // capacity of 1 << 20.
  const Case bad[] = {{0, 256, 0, 1},       {4095, 256, 0, 1}, {256, 256, 0, 1},
                      {4096, 0, 0, 1},      {4096, (1u << 20) + 1, 0, 1},
                      {4096, 256, 0, 257},  {4096, 256, 1u << 20, 1}};
  for (const auto& c : bad) {
    auto h = good;
    h.page_size = c.page_size;
    h.region_max_data_pages = c.capacity;
    h.num_full_regions = c.full;
    h.trailing_partial_region_pages = c.trailing;
    auto r = h.validate_layout();
    ASSERT_FALSE(r.has_value()) << c.page_size << " " << c.capacity;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  }
}

// A layout without a trailing region is stored as 0 trailing pages. The region capacity is fixed
// once the header exists: passing 100 where it holds 1 << 20 is a caller's mistake, so it panics
// instead of returning an error.
TEST(Header, SetLayout) {
  auto h = DatabaseHeader::fresh(new_file_layout());
  h.set_layout(DatabaseLayout(RegionLayout(1u << 20, 0, 4096), 2, std::nullopt));
  EXPECT_EQ(h.num_full_regions, 2u);
  EXPECT_EQ(h.trailing_partial_region_pages, 0u);
  EXPECT_THROW(h.set_layout(DatabaseLayout(RegionLayout(100, 0, 4096), 2, std::nullopt)), base::Panic);
}

}  // namespace
}  // namespace zelk
