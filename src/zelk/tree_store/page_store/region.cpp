/*
 * Finds and tracks free blocks across the regions of a file. allocate asks the tracker for a
 * candidate region, then that region's buddy allocator for the block, and turns a failed try into
 * a full mark; free and resize_to clear marks where space appears. A clear bit is checked on use,
 * but a set bit keeps allocate from asking the region at all.
 */
#include "zelk/tree_store/page_store/region.h"

#include <algorithm>
#include <limits>

#include "base/le.h"
#include "base/panic.h"
#include "zelk/tree_store/page_store/base.h"

namespace zelk {

RegionTracker::RegionTracker(uint32_t capacity, uint8_t orders) {
  for (uint8_t o = 0; o < orders; ++o)
    order_trackers_.push_back(BtreeBitmap::new_padded(capacity, capacity, MAX_REGIONS));
}

std::optional<uint32_t> RegionTracker::find_free(uint8_t order) const {
  if (order >= order_trackers_.size()) return std::nullopt;
  return order_trackers_[order].find_first_unset();
}

// A free block can be split to serve smaller orders, so order 2 clears the bits of orders 0, 1 and
// 2.
void RegionTracker::mark_free(uint8_t order, uint32_t region) {
  MAROLIN_ASSERT(order < order_trackers_.size());
  for (uint8_t o = 0; o <= order; ++o) order_trackers_[o].clear(region);
}

// A region without a block of this order has no larger one either, but may have smaller ones:
// order 2 sets 2 and up, leaving 0 and 1.
void RegionTracker::mark_full(uint8_t order, uint32_t region) {
  MAROLIN_ASSERT(order < order_trackers_.size());
  for (size_t o = order; o < order_trackers_.size(); ++o) order_trackers_[o].set(region);
}

void RegionTracker::resize(uint32_t new_len) {
  for (auto& t : order_trackers_) t.resize(new_len, true);
}

size_t RegionTracker::serialized_len() const {
  size_t n = 4 + 4 * order_trackers_.size();
  for (const auto& t : order_trackers_) n += t.serialized_len();
  return n;
}

// Writes the number of orders, one length per order, then the bitmaps back to back; the numbers
// are 4-byte little-endian. With 21 orders the first bitmap starts at 4 + 4 * 21 = 88.
std::string RegionTracker::to_vec() const {
  std::string out;
  out.reserve(serialized_len());
  base::append_le<uint32_t>(out, uint32_t(order_trackers_.size()));
  for (const auto& t : order_trackers_) {
    size_t n = t.serialized_len();
    MAROLIN_ASSERT(n <= std::numeric_limits<uint32_t>::max());
    base::append_le<uint32_t>(out, uint32_t(n));
  }
  for (const auto& t : order_trackers_) out += t.to_vec();
  return out;
}

std::optional<RegionTracker> RegionTracker::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  uint32_t n = base::load_u32(bytes.data());
  // len() reads the front bitmap unchecked, so a tracker without orders must not be built.
  if (n == 0 || n > NUM_ORDERS) return std::nullopt;
  uint64_t start = 4 + 4 * uint64_t(n);
  if (bytes.size() < start) return std::nullopt;
  std::vector<BtreeBitmap> trackers;
  for (uint32_t k = 0; k < n; ++k) {
    uint64_t len = base::load_u32(bytes.data() + 4 + 4 * k);
    // start never passes the end of the input, so the subtraction cannot wrap.
    if (len > bytes.size() - start) return std::nullopt;
    auto b = BtreeBitmap::from_bytes(bytes.subspan(start, len));
    if (!b) return std::nullopt;
    trackers.push_back(std::move(*b));
    start += len;
  }
  if (start != bytes.size()) return std::nullopt;
  return RegionTracker(std::move(trackers));
}

bool RegionTracker::fits_regions(uint32_t num_regions) const {
  if (order_trackers_.size() != NUM_ORDERS) return false;
  uint32_t len = order_trackers_.front().len();
  if (len < num_regions) return false;
  for (const auto& t : order_trackers_) {
    if (t.len() != len || t.get_height() < bitmap_levels(MAX_REGIONS)) return false;
    // A region beyond the file marked as having space would send the
    // allocator to a region that does not exist.
    for (uint32_t r = num_regions; r < len; ++r)
      if (!t.get(r)) return false;
  }
  return true;
}

namespace {

uint32_t region_pages(const DatabaseLayout& layout, uint32_t region) {
  MAROLIN_ASSERT(region < layout.num_regions());
  return layout.region_layout(region).num_pages();
}

}  // namespace

// The tracker covers at least 1000 regions, so a file of 3 can grow to 1000 before resize_to has
// to lengthen it.
Allocators::Allocators(const DatabaseLayout& layout)
    : region_tracker(std::max(layout.num_regions(), RegionTracker::MIN_CAPACITY),
                     RegionTracker::NUM_ORDERS) {
  uint32_t n = layout.num_regions();
  uint32_t capacity = layout.full_region_layout().num_pages();
  for (uint32_t r = 0; r < n; ++r) {
    BuddyAllocator a(region_pages(layout, r), capacity);
    region_tracker.mark_free(a.max_order(), r);
    region_allocators.push_back(std::move(a));
  }
}

void Allocators::resize_to(const DatabaseLayout& new_layout) {
  uint32_t n_new = new_layout.num_regions();
  uint32_t n_old = uint32_t(region_allocators.size());
  MAROLIN_ASSERT(n_new > 0);
  bool grow;
  // With an unchanged region count, only the last region's size tells growth from trimming.
  if (n_new == n_old) {
    uint32_t p = region_pages(new_layout, n_new - 1);
    uint32_t have = region_allocators.back().len();
    if (p == have) return;
    grow = p > have;
  } else {
    grow = n_new > n_old;
  }
  uint32_t capacity = new_layout.full_region_layout().num_pages();

  if (grow) {
    // Existing regions are visited too, since a short last region may fill up when others are
    // added after it.
    for (uint32_t r = 0; r < n_new; ++r) {
      uint32_t p = region_pages(new_layout, r);
      if (r < n_old) {
        auto& a = region_allocators[r];
        MAROLIN_ASSERT(p >= a.len());
        if (p == a.len()) continue;
        a.resize(p);
        auto highest = a.highest_free_order();
        MAROLIN_ASSERT(highest.has_value());
        region_tracker.mark_free(*highest, r);
      } else {
        BuddyAllocator a(p, capacity);
        if (r >= region_tracker.len()) region_tracker.resize(r + 1);
        auto highest = a.highest_free_order();
        MAROLIN_ASSERT(highest.has_value());
        region_tracker.mark_free(*highest, r);
        region_allocators.push_back(std::move(a));
      }
    }
    return;
  }

  // Full at order 0 means full at every order. The tracker keeps its length, so without these
  // marks it could go on offering the dropped regions.
  for (uint32_t r = n_new; r < n_old; ++r) region_tracker.mark_full(0, r);
  region_allocators.erase(region_allocators.begin() + n_new, region_allocators.end());
  uint32_t p = region_pages(new_layout, n_new - 1);
  auto& last = region_allocators.back();
  if (last.len() > p) last.resize(p);
}

// Each failed try sets the bit find_free just offered, so the loop ends once a block is found or
// no clear bit is left for this order.
std::optional<PageNumber> Allocators::allocate(uint8_t order) {
  while (auto region = region_tracker.find_free(order)) {
    // A damaged tracker could name a region past the file; treat it as full.
    if (*region < region_allocators.size()) {
      if (auto index = region_allocators[*region].alloc_inner(order))
        return PageNumber(*region, *index, order);
    }
    region_tracker.mark_full(order, *region);
  }
  return std::nullopt;
}

// allocate passes over a region whose bit is set, so without this mark the returned block could
// stay out of reach.
void Allocators::free(PageNumber page) {
  MAROLIN_ASSERT(page.region() < region_allocators.size());
  region_tracker.mark_free(page.page_order(), page.region());
  region_allocators[page.region()].free_inner(page.page_index(), page.page_order());
}

}  // namespace zelk
