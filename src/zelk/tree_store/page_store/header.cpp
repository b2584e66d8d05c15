/*
 * Converts the store file's header between its fixed 320-byte image and DatabaseHeader, and
 * decides which of the two commit slots to believe after an unclean stop. Reading reports a bad
 * signature or a damaged slot in HeaderRepairInfo instead of failing, so that
 * pick_primary_for_repair can weigh the slots afterwards. Fields read from a file must pass
 * validate_layout before layout() is called, because RegionLayout panics on a region without
 * pages. Each slot is hashed on its own, so one can be damaged while the other still verifies.
 */
#include "zelk/tree_store/page_store/header.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "base/le.h"
#include "base/panic.h"

namespace zelk {

namespace {

// Slot byte offsets.
constexpr size_t kVersion = 0;
constexpr size_t kDataRootPresent = 1;
constexpr size_t kSystemRootPresent = 2;
constexpr size_t kDataRoot = 8;
constexpr size_t kSystemRoot = 40;
constexpr size_t kTransactionId = 104;
// The checksum fills the slot's last 16 bytes, 112 to 127, and covers all the bytes before it, the
// unused ones included.
constexpr size_t kSlotChecksum = 112;

// Header byte offsets.
constexpr size_t kFlags = 9;
constexpr size_t kPageSize = 12;
constexpr size_t kRegionHeaderPages = 16;
constexpr size_t kRegionMaxDataPages = 20;
constexpr size_t kNumFullRegions = 24;
constexpr size_t kTrailingPages = 28;
// The two 128-byte slots lie back to back, 64 to 191 and 192 to 319, which ends the 320-byte
// header.
constexpr size_t kSlot0 = 64;
constexpr size_t kSlot1 = 192;

constexpr uint8_t kPrimaryBit = 1;
constexpr uint8_t kRecoveryBit = 2;
constexpr uint8_t kTwoPhaseBit = 4;

// The low 64 bits go first; load_checksum must use the same order or no slot would verify.
void store_checksum(uint8_t* p, Checksum c) {
  base::store_u64(p, uint64_t(c));
  base::store_u64(p + 8, uint64_t(c >> 64));
}

Checksum load_checksum(const uint8_t* p) {
  return Checksum(base::load_u64(p)) | (Checksum(base::load_u64(p + 8)) << 64);
}

// XXH3-128 (seed 0) of a slot's first 112 bytes.
Checksum slot_checksum(std::span<const uint8_t> bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Checksum(h.low64) | (Checksum(h.high64) << 64);
}

}  // namespace

base::Result<std::pair<TransactionHeader, bool>, DatabaseError> TransactionHeader::from_bytes(
    std::span<const uint8_t, TRANSACTION_SLOT_SIZE> bytes) {
  // An older version fails the whole header read, whatever the other slot holds. An unknown one
  // gives an empty slot marked corrupted, without decoding fields whose format is not known.
  uint8_t version = bytes[kVersion];
  if (version == 1 || version == 2) return base::fail(DatabaseError::upgrade_required(version));
  if (version != FILE_FORMAT_VERSION) return std::pair(TransactionHeader{}, true);

  // A mismatch is reported but the fields are still decoded, so the caller must look at the flag
  // before using them.
  bool corrupted = slot_checksum(bytes.first(kSlotChecksum)) != load_checksum(bytes.data() + kSlotChecksum);
  TransactionHeader h;
  h.version = version;
  if (bytes[kDataRootPresent] != 0)
    h.data_root = BtreeHeader::from_le_bytes(bytes.subspan<kDataRoot, BtreeHeader::SERIALIZED_SIZE>());
  if (bytes[kSystemRootPresent] != 0)
    h.system_root =
        BtreeHeader::from_le_bytes(bytes.subspan<kSystemRoot, BtreeHeader::SERIALIZED_SIZE>());
  h.transaction_id = base::load_u64(bytes.data() + kTransactionId);
  return std::pair(h, corrupted);
}

std::array<uint8_t, TRANSACTION_SLOT_SIZE> TransactionHeader::to_bytes() const {
  MAROLIN_ASSERT(version == FILE_FORMAT_VERSION);
  std::array<uint8_t, TRANSACTION_SLOT_SIZE> out{};
  out[kVersion] = version;
  if (data_root) {
    out[kDataRootPresent] = 1;
    auto b = data_root->to_le_bytes();
    std::copy(b.begin(), b.end(), out.begin() + kDataRoot);
  }
  if (system_root) {
    out[kSystemRootPresent] = 1;
    auto b = system_root->to_le_bytes();
    std::copy(b.begin(), b.end(), out.begin() + kSystemRoot);
  }
  base::store_u64(out.data() + kTransactionId, transaction_id);
  // Must stay last, since the checksum covers every byte set above as well as the zeros left in
  // the gaps.
  store_checksum(out.data() + kSlotChecksum, slot_checksum(std::span(out).first(kSlotChecksum)));
  return out;
}

// The slots keep their defaults, no roots and transaction id 0, so both describe an empty store. A
// trailing count of 0 stands for no trailing region.
DatabaseHeader DatabaseHeader::fresh(const DatabaseLayout& layout) {
  DatabaseHeader h;
  h.primary_slot = 0;
  h.recovery_required = false;
  h.two_phase_commit = true;
  h.page_size = layout.full_region_layout().page_size();
  h.region_header_pages = layout.full_region_layout().header_pages();
  h.region_max_data_pages = layout.full_region_layout().num_pages();
  h.num_full_regions = layout.num_full_regions();
  h.trailing_partial_region_pages = layout.trailing_region() ? layout.trailing_region()->num_pages() : 0;
  return h;
}

base::Result<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> DatabaseHeader::from_bytes(
    std::span<const uint8_t, DB_HEADER_SIZE> bytes) {
  DatabaseHeader h;
  HeaderRepairInfo info;
  info.invalid_magic_number = !std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin());
  uint8_t flags = bytes[kFlags];
  h.primary_slot = flags & kPrimaryBit;
  h.recovery_required = (flags & kRecoveryBit) != 0;
  h.two_phase_commit = (flags & kTwoPhaseBit) != 0;
  h.page_size = base::load_u32(bytes.data() + kPageSize);
  h.region_header_pages = base::load_u32(bytes.data() + kRegionHeaderPages);
  h.region_max_data_pages = base::load_u32(bytes.data() + kRegionMaxDataPages);
  h.num_full_regions = base::load_u32(bytes.data() + kNumFullRegions);
  h.trailing_partial_region_pages = base::load_u32(bytes.data() + kTrailingPages);

  auto [slot0, corrupt0] = TRY(TransactionHeader::from_bytes(bytes.subspan<kSlot0, TRANSACTION_SLOT_SIZE>()));
  auto [slot1, corrupt1] = TRY(TransactionHeader::from_bytes(bytes.subspan<kSlot1, TRANSACTION_SLOT_SIZE>()));
  h.transaction_slots = {slot0, slot1};
  // Slots are decoded by position but damage is reported by role. With primary_slot 1 and only
  // slot 0 damaged, primary_corrupted is false and secondary_corrupted is true.
  info.primary_corrupted = h.primary_slot == 0 ? corrupt0 : corrupt1;
  info.secondary_corrupted = h.primary_slot == 0 ? corrupt1 : corrupt0;
  return std::pair(h, info);
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic_number) const {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  if (include_magic_number) std::copy(MAGICNUMBER.begin(), MAGICNUMBER.end(), out.begin());
  uint8_t flags = primary_slot & kPrimaryBit;
  if (recovery_required) flags |= kRecoveryBit;
  if (two_phase_commit) flags |= kTwoPhaseBit;
  out[kFlags] = flags;
  base::store_u32(out.data() + kPageSize, page_size);
  base::store_u32(out.data() + kRegionHeaderPages, region_header_pages);
  base::store_u32(out.data() + kRegionMaxDataPages, region_max_data_pages);
  base::store_u32(out.data() + kNumFullRegions, num_full_regions);
  base::store_u32(out.data() + kTrailingPages, trailing_partial_region_pages);
  auto s0 = transaction_slots[0].to_bytes();
  auto s1 = transaction_slots[1].to_bytes();
  std::copy(s0.begin(), s0.end(), out.begin() + kSlot0);
  std::copy(s1.begin(), s1.end(), out.begin() + kSlot1);
  return out;
}

base::Result<void, StorageError> DatabaseHeader::validate_layout() const {
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6144 & 6143 is
  // 4096.
  if (page_size < 512 || (page_size & (page_size - 1)) != 0)
    return base::fail(StorageError::corrupted("invalid page size " + std::to_string(page_size)));
  if (region_max_data_pages == 0 || region_max_data_pages > (1u << MAX_MAX_PAGE_ORDER))
    return base::fail(StorageError::corrupted("invalid region capacity " +
                                              std::to_string(region_max_data_pages)));
  if (region_header_pages > (1u << MAX_MAX_PAGE_ORDER))
    return base::fail(StorageError::corrupted("invalid region header pages " +
                                              std::to_string(region_header_pages)));
  if (trailing_partial_region_pages > region_max_data_pages)
    return base::fail(StorageError::corrupted("trailing region larger than a full region"));
  // Added in 64 bits, because a damaged count of 4294967295 plus a trailing region would wrap to 0
  // and pass.
  uint64_t regions = uint64_t(num_full_regions) + (trailing_partial_region_pages != 0 ? 1 : 0);
  if (regions > MAX_REGIONS)
    return base::fail(StorageError::corrupted("too many regions: " + std::to_string(regions)));
  return {};
}

DatabaseLayout DatabaseHeader::layout() const {
  RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  std::optional<RegionLayout> trailing;
  if (trailing_partial_region_pages != 0)
    trailing = RegionLayout(trailing_partial_region_pages, region_header_pages, page_size);
  return DatabaseLayout(full, num_full_regions, trailing);
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  // The region shape must stay as it is, since another page size, header size or capacity would
  // move the regions already in the file.
  MAROLIN_ASSERT(layout.full_region_layout() ==
                 RegionLayout(region_max_data_pages, region_header_pages, page_size));
  if (const auto& t = layout.trailing_region()) {
    MAROLIN_ASSERT(t->header_pages() == region_header_pages && t->page_size() == page_size);
    trailing_partial_region_pages = t->num_pages();
  } else {
    trailing_partial_region_pages = 0;
  }
  num_full_regions = layout.num_full_regions();
}

base::Result<void, StorageError> DatabaseHeader::pick_primary_for_repair(const HeaderRepairInfo& info) {
  // In two-phase mode commit flushes the new slot before it flips the primary bit, so an
  // interrupted commit does not explain a damaged primary. A newer id in the secondary slot is
  // ignored, as its flip was not made durable.
  if (two_phase_commit) {
    if (info.primary_corrupted)
      return base::fail(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    return {};
  }
  if (info.primary_corrupted) {
    if (info.secondary_corrupted)
      return base::fail(StorageError::corrupted("Both commit slots are corrupted"));
    swap_primary_slot();
    return {};
  }
  // Without that flush in between, the new slot may have reached the disk while the flip did not.
  // With primary id 7 and an intact secondary of id 8 the secondary wins; equal ids keep the
  // primary. The swap is made in memory, and the caller has to write it back.
  if (!info.secondary_corrupted && secondary().transaction_id > primary().transaction_id)
    swap_primary_slot();
  return {};
}

}  // namespace zelk
