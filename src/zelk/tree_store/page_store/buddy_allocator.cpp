/*
 * Hands out and takes back power-of-two runs of pages by keeping one bitmap per order, where a
 * clear bit marks a free block. Allocation searches the requested order and, finding nothing,
 * splits a block from the order above; freeing merges upwards for as long as the neighbouring half
 * is free. A page lies in at most one free block across the orders, and the splitting, merging,
 * counting and decoding code all depend on that. Growing and shrinking reuse the same free and
 * record steps on aligned pieces of the page range.
 */
#include "zelk/tree_store/page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/le.h"
#include "base/panic.h"
#include "zelk/tree_store/page_store/base.h"

namespace zelk {

namespace {

// Rounds down to a power of two: 1000 pages have bit width 10, so the order is 9 (512 pages),
// unless the cap is lower. Zero is refused because the subtraction would wrap.
uint8_t max_order_for(uint32_t capacity) {
  MAROLIN_ASSERT(capacity >= 1);
  return uint8_t(std::min<uint32_t>(uint32_t(std::bit_width(capacity) - 1), MAX_MAX_PAGE_ORDER));
}

}  // namespace

BuddyAllocator::BuddyAllocator(uint32_t num_pages, uint32_t max_page_capacity)
    : len_(num_pages), max_order_(max_order_for(max_page_capacity)) {
  // The shift drops a partial block at the end, so 13 pages give 13, 6, 3 and 1 bits for orders 0
  // to 3. All bits start set, meaning nothing is free yet.
  for (uint8_t o = 0; o <= max_order_; ++o)
    free_.push_back(BtreeBitmap::new_padded(num_pages >> o, num_pages >> o, max_page_capacity >> o));
  uint64_t v = 0;
  // Going from large to small keeps v aligned to the current block size. With 13 pages and a
  // largest order of 3, this frees pages 0-7, then 8-11, then 12.
  for (int o = max_order_; o >= 0; --o) {
    while (v + (uint64_t(1) << o) <= num_pages) {
      free_[o].clear(uint32_t(v >> o));
      v += uint64_t(1) << o;
    }
  }
  MAROLIN_ASSERT(v == num_pages);
}

bool BuddyAllocator::is_free(uint32_t index, uint8_t order) const {
  return index < order_len(order) && !free_[order].get(index);
}

std::optional<uint32_t> BuddyAllocator::alloc_inner(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto i = free_[order].find_first_unset()) {
    free_[order].set(*i);
    return *i;
  }
  // Each level of the recursion splits one block. If only pages 0-3 are free, a request for order
  // 0 takes that block, frees pages 2-3 at order 1 and page 1 at order 0, and returns 0.
  auto upper = alloc_inner(uint8_t(order + 1));
  if (!upper) return std::nullopt;
  uint32_t p = *upper;
  // The lower half is the allocation; the upper half becomes free.
  free_[order].clear(2 * p + 1);
  return 2 * p;
}

void BuddyAllocator::free_inner(uint32_t page_index, uint8_t order) {
  MAROLIN_ASSERT(order <= max_order_);
  uint32_t i = page_index;
  uint8_t o = order;
  while (o != max_order_) {
    uint32_t buddy = i ^ 1;
    // A buddy past the end of the bitmap is not a whole block of this region, so merging stops
    // there just as it does for an allocated one.
    if (buddy >= order_len(o) || free_[o].get(buddy)) {
      free_[o].clear(i);
      return;
    }
    // The buddy must stop being free at this order before the merged block is marked higher up, or
    // its pages would be counted and handed out twice.
    free_[o].set(buddy);
    i /= 2;
    ++o;
  }
  free_[max_order_].clear(i);
}

void BuddyAllocator::record_alloc_inner(uint32_t page_index, uint8_t order) {
  MAROLIN_ASSERT(order <= max_order_);
  if (is_free(page_index, order)) {
    free_[order].set(page_index);
    return;
  }
  // Walking past the largest order means the block was not free: the caller
  // asked to record a page that is already allocated.
  MAROLIN_ASSERT(order < max_order_);
  // Takes the enclosing block first, then gives back the half that was not asked for. Recording
  // page 5 when pages 4-7 are one free block leaves pages 6-7 free at order 1 and page 4 free at
  // order 0.
  record_alloc_inner(page_index / 2, uint8_t(order + 1));
  free_[order].clear(page_index ^ 1);
}

// Looks only at the block and those enclosing it, so a block with free smaller pieces inside still
// passes; is_allocated_block rules those out.
bool BuddyAllocator::is_allocated(uint32_t page_index, uint8_t order) const {
  for (uint8_t o = order; o <= max_order_; ++o) {
    if (is_free(page_index >> (o - order), o)) return false;
  }
  return true;
}

bool BuddyAllocator::is_allocated_block(uint32_t page_index, uint8_t order) const {
  if (order > max_order_ || ((uint64_t(page_index) + 1) << order) > len_) return false;
  if (!is_allocated(page_index, order)) return false;
  for (uint8_t o = 0; o < order; ++o) {
    uint32_t shift = order - o;
    for (uint64_t i = uint64_t(page_index) << shift; i < (uint64_t(page_index) + 1) << shift; ++i)
      if (!free_[o].get(uint32_t(i))) return false;
  }
  return true;
}

// Walks back from the last page, entering each free block at its own last page, so subtracting the
// size lands on the page before the block. When p is smaller than the size, the block began at
// page 0 and the walk is done.
uint32_t BuddyAllocator::trailing_free_pages() const {
  uint32_t p = len_ - 1;
  uint32_t total = 0;
  while (true) {
    std::optional<uint8_t> found;
    for (uint8_t o = 0; o <= max_order_; ++o) {
      if (is_free(p >> o, o)) {
        found = o;
        break;
      }
    }
    if (!found) return total;
    uint32_t size = uint32_t(1) << *found;
    total += size;
    if (p < size) return total;
    p -= size;
  }
}

// Since larger blocks can be split, alloc_inner succeeds for orders up to this one and for none
// above it.
std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
  for (int o = max_order_; o >= 0; --o)
    if (free_[o].find_first_unset()) return uint8_t(o);
  return std::nullopt;
}

uint32_t BuddyAllocator::count_free_pages() const {
  uint32_t total = 0;
  for (uint8_t o = 0; o <= max_order_; ++o)
    for (uint32_t i = 0; i < order_len(o); ++i)
      if (!free_[o].get(i)) total += uint32_t(1) << o;
  return total;
}

// Frees [from, to) in aligned blocks: first the blocks that bring the cursor
// to an alignment of the largest order, then the largest blocks that fit.
void BuddyAllocator::free_range(uint32_t from, uint32_t to) {
  uint64_t cursor = from;
  while (cursor < to) {
    // The trailing zeros give the largest order the cursor is aligned to. From 5 to 16 with a
    // largest order of 3, the pieces are page 5, pages 6-7, then pages 8-15 from the second loop.
    uint32_t t = uint32_t(std::countr_zero(uint32_t(cursor)));
    if (cursor == 0 || t >= max_order_) break;
    if (cursor + (uint64_t(1) << t) > to) break;
    free_inner(uint32_t(cursor >> t), uint8_t(t));
    cursor += uint64_t(1) << t;
  }
  for (int o = max_order_; o >= 0; --o) {
    while (cursor + (uint64_t(1) << o) <= to) {
      free_inner(uint32_t(cursor >> o), uint8_t(o));
      cursor += uint64_t(1) << o;
    }
  }
  MAROLIN_ASSERT(cursor == to);
}

// Cuts the range up as free_range does. Each piece must lie wholly within a free block, otherwise
// record_alloc_inner asserts.
void BuddyAllocator::record_alloc_range(uint32_t from, uint32_t to) {
  uint64_t cursor = from;
  while (cursor < to) {
    uint32_t t = uint32_t(std::countr_zero(uint32_t(cursor)));
    if (cursor == 0 || t >= max_order_) break;
    if (cursor + (uint64_t(1) << t) > to) break;
    record_alloc_inner(uint32_t(cursor >> t), uint8_t(t));
    cursor += uint64_t(1) << t;
  }
  for (int o = max_order_; o >= 0; --o) {
    while (cursor + (uint64_t(1) << o) <= to) {
      record_alloc_inner(uint32_t(cursor >> o), uint8_t(o));
      cursor += uint64_t(1) << o;
    }
  }
  MAROLIN_ASSERT(cursor == to);
}

void BuddyAllocator::resize(uint32_t new_len) {
  MAROLIN_ASSERT(new_len > 0);
  uint32_t old = len_;
  if (new_len > old) {
    // The bitmaps grow first, with the new bits set, so that free_range has bits to clear and can
    // merge new pages with free ones before the old end.
    for (uint8_t o = 0; o <= max_order_; ++o) free_[o].resize(new_len >> o, true);
    free_range(old, new_len);
  } else {
    // Recording comes before trimming because a free block may straddle the new end. Shrinking 16
    // free pages to 12 splits the block, so pages 0-7 and 8-11 stay free in bitmaps that survive
    // the cut.
    record_alloc_range(new_len, old);
    for (uint8_t o = 0; o <= max_order_; ++o) free_[o].resize(new_len >> o, true);
  }
  len_ = new_len;
}

size_t BuddyAllocator::serialized_len() const {
  size_t n = 8 + 4 * free_.size();
  for (const auto& b : free_) n += b.serialized_len();
  return n;
}

std::string BuddyAllocator::to_vec() const {
  std::string out;
  out.reserve(serialized_len());
  out.push_back(char(max_order_));
  out.append(3, '\0');
  base::append_le<uint32_t>(out, len_);
  // Each table entry is the end of a bitmap, counted from the start of the record; the bitmaps are
  // contiguous, so it is also the start of the next one.
  uint64_t end = 8 + 4 * uint64_t(free_.size());
  for (const auto& b : free_) {
    end += b.serialized_len();
    MAROLIN_ASSERT(end <= std::numeric_limits<uint32_t>::max());
    base::append_le<uint32_t>(out, uint32_t(end));
  }
  for (const auto& b : free_) out += b.to_vec();
  return out;
}

std::optional<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  uint8_t max_order = bytes[0];
  uint32_t len = base::load_u32(bytes.data() + 4);
  if (max_order > MAX_MAX_PAGE_ORDER || len == 0) return std::nullopt;
  uint64_t start = 8 + 4 * (uint64_t(max_order) + 1);
  if (bytes.size() < start) return std::nullopt;
  std::vector<BtreeBitmap> free;
  for (uint8_t o = 0; o <= max_order; ++o) {
    uint64_t end = base::load_u32(bytes.data() + 8 + 4 * o);
    // Checked before the subspan is taken, since an end below start would make the length wrap.
    if (end < start || end > bytes.size()) return std::nullopt;
    auto b = BtreeBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!b || b->len() != (len >> o)) return std::nullopt;
    free.push_back(std::move(*b));
    start = end;
  }
  if (start != bytes.size()) return std::nullopt;

  // Every page must lie in at most one free block: a free block whose
  // enclosing block is also free would be handed out twice.
  for (uint8_t o = 0; o < max_order; ++o) {
    const auto& leaf = free[o].get_level(free[o].get_height() - 1);
    for (uint32_t w = 0; w < U64GroupedBitmap::num_words(leaf.len()); ++w) {
      // Spare bits are 1, so after inversion only real free blocks remain, and each pass of the
      // loop drops the lowest one.
      uint64_t clear = ~leaf.words()[w];
      while (clear != 0) {
        uint32_t i = w * 64 + uint32_t(std::countr_zero(clear));
        clear &= clear - 1;
        for (uint8_t up = uint8_t(o + 1); up <= max_order; ++up) {
          uint32_t j = i >> (up - o);
          if (j < free[up].len() && !free[up].get(j)) return std::nullopt;
        }
      }
    }
  }
  return BuddyAllocator(std::move(free), len, max_order);
}

// A zero capacity is turned away first because max_order_for asserts on it.
bool BuddyAllocator::fits_region(uint32_t num_pages, uint32_t max_page_capacity) const {
  if (len_ != num_pages || max_page_capacity == 0) return false;
  if (max_order_ != max_order_for(max_page_capacity)) return false;
  // Each bitmap must be tall enough to grow to a full region.
  for (uint8_t o = 0; o <= max_order_; ++o)
    if (free_[o].get_height() < bitmap_levels(max_page_capacity >> o)) return false;
  return true;
}

}  // namespace zelk
