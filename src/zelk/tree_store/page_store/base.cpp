/*
 * Converts page numbers and tree headers to and from their fixed little-endian bytes, and keeps
 * the set of pages a write transaction has allocated. The tracker takes inserts and removes until
 * close hands over its set; after that, insert, remove and close all panic.
 */
#include "zelk/tree_store/page_store/base.h"

#include "base/le.h"
#include "base/panic.h"

namespace zelk {

std::array<uint8_t, 8> PageNumber::to_le_bytes() const {
  std::array<uint8_t, 8> out;
  base::store_u64(out.data(), to_u64());
  return out;
}

// Accepts any eight bytes: index bits too high for the order are masked off, so an order 3 value
// keeps 17 index bits.
PageNumber PageNumber::from_le_bytes(std::span<const uint8_t, 8> bytes) {
  return from_u64(base::load_u64(bytes.data()));
}

std::string PageNumber::debug_string() const {
  return "r" + std::to_string(region_) + "." + std::to_string(page_index_) + "/" +
         std::to_string(page_order_);
}

std::array<uint8_t, BtreeHeader::SERIALIZED_SIZE> BtreeHeader::to_le_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  base::store_u64(out.data(), root.to_u64());
  base::store_u64(out.data() + 8, uint64_t(checksum));
  base::store_u64(out.data() + 16, uint64_t(checksum >> 64));
  base::store_u64(out.data() + 24, length);
  return out;
}

BtreeHeader BtreeHeader::from_le_bytes(std::span<const uint8_t, SERIALIZED_SIZE> bytes) {
  BtreeHeader h;
  h.root = PageNumber::from_u64(base::load_u64(bytes.data()));
  // Each half is widened to 128 bits first, because shifting a 64-bit value by 64 is undefined.
  h.checksum = Checksum(base::load_u64(bytes.data() + 8)) |
               (Checksum(base::load_u64(bytes.data() + 16)) << 64);
  h.length = base::load_u64(bytes.data() + 24);
  return h;
}

void PageTrackerPolicy::insert(PageNumber page) {
  if (std::holds_alternative<Closed>(state_)) base::panic("Page tracker is closed");
  if (auto* set = std::get_if<PageNumberSet>(&state_)) {
    // A page already in the set would mean one allocation was recorded twice, so it is asserted
    // against.
    bool inserted = set->insert(page).second;
    MAROLIN_ASSERT(inserted);
  }
}

void PageTrackerPolicy::remove(PageNumber page) {
  if (std::holds_alternative<Closed>(state_)) base::panic("Page tracker is closed");
  if (auto* set = std::get_if<PageNumberSet>(&state_)) {
    bool removed = set->erase(page) == 1;
    MAROLIN_ASSERT(removed);
  }
}

PageNumberSet PageTrackerPolicy::close() {
  if (std::holds_alternative<Closed>(state_)) base::panic("Page tracker is closed");
  PageNumberSet out;
  if (auto* set = std::get_if<PageNumberSet>(&state_)) out = std::move(*set);
  state_ = Closed{};
  return out;
}

}  // namespace zelk
