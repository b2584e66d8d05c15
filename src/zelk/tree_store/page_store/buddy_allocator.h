// Page allocation inside one region: blocks of 2^order pages, aligned to
// their own size, that merge with free buddies when freed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelk/tree_store/page_store/bitmap.h"

namespace zelk {

// One region's allocator. In the bitmap of order o, bit b stands for the
// block of 2^o pages starting at page b * 2^o; it is clear exactly when that
// block is a free block of order o.
class BuddyAllocator {
 public:
  // A region of `num_pages` pages, all free; `max_page_capacity` (the pages
  // of a full region) fixes max_order and the bitmaps' heights.
  BuddyAllocator(uint32_t num_pages, uint32_t max_page_capacity);

  std::optional<uint32_t> alloc_inner(uint8_t order);
  void free_inner(uint32_t page_index, uint8_t order);
  // Marks a free block (or one inside a free block) as allocated.
  void record_alloc_inner(uint32_t page_index, uint8_t order);
  // Whether the block is allocated (not free and not inside a free block).
  bool is_allocated(uint32_t page_index, uint8_t order) const;
  // Whether the block was handed out as one unit: allocated, and no smaller
  // block inside it is free. Only such a block may be freed.
  bool is_allocated_block(uint32_t page_index, uint8_t order) const;
  uint32_t trailing_free_pages() const;
  void resize(uint32_t new_len);
  std::optional<uint8_t> highest_free_order() const;
  uint32_t count_free_pages() const;

  uint32_t len() const { return len_; }
  uint8_t max_order() const { return max_order_; }
  const BtreeBitmap& free_bitmap(uint8_t order) const { return free_[order]; }

  std::string to_vec() const;
  size_t serialized_len() const;
  // Rebuilds an allocator from its byte form. A record that is malformed,
  // whose bitmaps do not match its length, or whose free blocks overlap,
  // gives none.
  static std::optional<BuddyAllocator> from_bytes(std::span<const uint8_t> bytes);
  // Whether a decoded allocator can serve a region of `num_pages` pages in a
  // file whose full regions hold `max_page_capacity` pages.
  bool fits_region(uint32_t num_pages, uint32_t max_page_capacity) const;

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  BuddyAllocator(std::vector<BtreeBitmap> free, uint32_t len, uint8_t max_order)
      : free_(std::move(free)), len_(len), max_order_(max_order) {}
  uint32_t order_len(uint8_t order) const { return free_[order].len(); }
  bool is_free(uint32_t index, uint8_t order) const;
  void record_alloc_range(uint32_t from, uint32_t to);
  void free_range(uint32_t from, uint32_t to);

  std::vector<BtreeBitmap> free_;
  uint32_t len_;
  uint8_t max_order_;
};

}  // namespace zelk
