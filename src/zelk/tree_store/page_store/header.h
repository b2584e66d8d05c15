// The store file header (first 320 bytes of the file) and its two commit
// slots. Each slot records one committed state under its own XXH3-128
// checksum; the flags byte says which slot is primary.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/result.h"
#include "zelk/error.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/layout.h"

namespace zelk {

inline constexpr std::array<uint8_t, 9> MAGICNUMBER = {'z', 'e', 'l', 'k', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr uint8_t FILE_FORMAT_VERSION = 3;
inline constexpr size_t TRANSACTION_SLOT_SIZE = 128;

// One commit slot in memory: the roots of the user-data and system catalogue
// trees and the id of the commit that wrote them.
struct TransactionHeader {
  uint8_t version = FILE_FORMAT_VERSION;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  uint64_t transaction_id = 0;

  // A slot and whether it failed its check. Versions 1 and 2 are an older
  // format (UpgradeRequired); any other unknown version byte, like a checksum
  // mismatch, reads as a corrupted slot so the slot choice can fall back to
  // the other one.
  static base::Result<std::pair<TransactionHeader, bool>, DatabaseError> from_bytes(
      std::span<const uint8_t, TRANSACTION_SLOT_SIZE> bytes);
  std::array<uint8_t, TRANSACTION_SLOT_SIZE> to_bytes() const;

  friend bool operator==(const TransactionHeader&, const TransactionHeader&) = default;
};

// What reading the header found wrong; the open path decides what it means.
struct HeaderRepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

// The file header in memory.
struct DatabaseHeader {
  uint8_t primary_slot = 0;
  bool recovery_required = false;
  bool two_phase_commit = false;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t num_full_regions = 0;
  uint32_t trailing_partial_region_pages = 0;
  std::array<TransactionHeader, 2> transaction_slots;

  // The header of a new, empty file with this layout.
  static DatabaseHeader fresh(const DatabaseLayout& layout);

  static base::Result<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> from_bytes(
      std::span<const uint8_t, DB_HEADER_SIZE> bytes);
  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic_number) const;

  // Checks that the layout fields describe a layout this code can address
  // (page size a power of two >= 512, capacity 1..2^20 pages, at most 2^20
  // regions); a damaged header gives Corrupted.
  base::Result<void, StorageError> validate_layout() const;
  DatabaseLayout layout() const;
  void set_layout(const DatabaseLayout& layout);

  TransactionHeader& primary() { return transaction_slots[primary_slot]; }
  const TransactionHeader& primary() const { return transaction_slots[primary_slot]; }
  TransactionHeader& secondary() { return transaction_slots[primary_slot ^ 1]; }
  const TransactionHeader& secondary() const { return transaction_slots[primary_slot ^ 1]; }
  void swap_primary_slot() { primary_slot ^= 1; }

  // Chooses the slot to trust after an unclean stop; may switch the primary.
  base::Result<void, StorageError> pick_primary_for_repair(const HeaderRepairInfo& info);

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;
};

}  // namespace zelk
