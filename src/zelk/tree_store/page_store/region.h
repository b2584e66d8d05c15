// The allocators of a whole file: one buddy allocator per region, plus the
// region tracker that finds a region able to serve an order without asking
// every region in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/bitmap.h"
#include "zelk/tree_store/page_store/buddy_allocator.h"
#include "zelk/tree_store/page_store/layout.h"

namespace zelk {

// Per block order, a bitmap over the regions: a set bit says the region is
// known to have no free block of that order (or does not exist). The marks
// are hints; the region's own allocator has the last word.
class RegionTracker {
 public:
  static constexpr uint8_t NUM_ORDERS = MAX_MAX_PAGE_ORDER + 1;
  static constexpr uint32_t MIN_CAPACITY = 1000;

  RegionTracker(uint32_t capacity, uint8_t orders);

  std::optional<uint32_t> find_free(uint8_t order) const;
  void mark_free(uint8_t order, uint32_t region);
  void mark_full(uint8_t order, uint32_t region);
  uint32_t len() const { return order_trackers_.front().len(); }
  uint8_t orders() const { return uint8_t(order_trackers_.size()); }
  void resize(uint32_t new_len);
  const BtreeBitmap& tracker(uint8_t order) const { return order_trackers_[order]; }

  std::string to_vec() const;
  size_t serialized_len() const;
  // Rebuilds a tracker from its byte form; a malformed record gives none.
  static std::optional<RegionTracker> from_bytes(std::span<const uint8_t> bytes);
  // Whether a decoded tracker can serve a file of `num_regions` regions:
  // 21 orders of equal length, tall enough for 2^20 regions, and no region
  // beyond the file marked as having space.
  bool fits_regions(uint32_t num_regions) const;

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

 private:
  explicit RegionTracker(std::vector<BtreeBitmap> trackers) : order_trackers_(std::move(trackers)) {}
  std::vector<BtreeBitmap> order_trackers_;
};

// The region tracker and one buddy allocator per region, in region order.
struct Allocators {
  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;

  explicit Allocators(const DatabaseLayout& layout);
  Allocators(RegionTracker tracker, std::vector<BuddyAllocator> allocators)
      : region_tracker(std::move(tracker)), region_allocators(std::move(allocators)) {}

  // Follows the file to a grown or trimmed layout.
  void resize_to(const DatabaseLayout& new_layout);

  // A block of the order from the first region the tracker offers; a region
  // that cannot serve it is marked full for that order and larger ones.
  // None when no region has room (the file must grow).
  std::optional<PageNumber> allocate(uint8_t order);
  // Returns a block to its region and marks the region as having space.
  void free(PageNumber page);
};

}  // namespace zelk
