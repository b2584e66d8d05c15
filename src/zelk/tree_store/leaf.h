// Leaf pages: the key/value entries of a B-tree in ascending key order.
// Layout (little-endian, offsets absolute from the page start):
//   0: type 1   1: unused   2: u16 n
//   4: key end offsets (u32 each, only for variable-width keys)
//   then value end offsets (u32 each, only for variable-width values)
//   then the keys back to back, then the values back to back.
// The page goes to the file byte for byte, so this layout is the file format.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/le.h"
#include "base/panic.h"
#include "zelk/error.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/page_allocator.h"
#include "zelk/tree_store/tree_shape.h"
#include "zelk/types.h"

namespace zelk {

using Width = std::optional<size_t>;

// Bisects the `count` keys a leaf or branch page stores from offset `first`
// on for `query`: keys of `key_width` bytes each, or of variable length with
// their 4-byte end offsets at `ends` (key i starts where key i - 1 ends, key
// 0 at `first`). Returns the index of the first key not below the query and
// whether it equals the query. Every search of a descent runs this, so the
// keys are read in place and each key's bounds checked on its own.
inline std::pair<size_t, bool> bisect_page_keys(ByteView page, size_t first, size_t ends,
                                                size_t count, Width key_width, ByteView query,
                                                KeyCompare compare) {
  const uint8_t* p = page.data();
  const size_t size = page.size();
  MAROLIN_ASSERT(first <= size);
  auto key_at = [&](size_t i) -> ByteView {
    size_t start, end;
    if (key_width) {
      start = first + i * *key_width;
      end = start + *key_width;
    } else {
      start = i == 0 ? first : base::load_u32(p + ends + 4 * (i - 1));
      end = base::load_u32(p + ends + 4 * i);
    }
    MAROLIN_ASSERT(start <= end && end <= size);
    return ByteView(p + start, end - start);
  };
  size_t low = 0, high = count;
  while (low < high) {
    size_t middle = (low & high) + ((low ^ high) >> 1);
    auto order = compare(query, key_at(middle));
    if (order > 0) low = middle + 1;
    else if (order < 0) high = middle;
    else return {middle, true};
  }
  return {low, false};
}

// Bytes a leaf of these entries needs.
size_t leaf_required_bytes(size_t num_pairs, Width key_width, Width value_width, size_t key_bytes,
                           size_t value_bytes);

// A read-only view of one leaf page; copies nothing. Offsets it returns are
// absolute offsets into the page. It never reads outside the page: a bad
// offset of a damaged page gives none from the optional accessors and stops
// the thread (as a broken invariant) from the unchecked ones, so pages read
// from the file go through check_leaf first.
class LeafAccessor {
 public:
  LeafAccessor(ByteView page, Width key_width, Width value_width);

  size_t num_pairs() const { return num_pairs_; }
  ByteView page() const { return page_; }

  // E, the start of the values. Precondition: n >= 1.
  size_t offset_of_first_value() const;
  // Start of value i for i < n, the total length T for i == n; none beyond.
  std::optional<size_t> offset_of_value(size_t i) const;
  std::optional<std::pair<size_t, size_t>> value_range(size_t i) const;
  ByteView key_unchecked(size_t i) const;
  std::optional<std::pair<ByteView, ByteView>> entry(size_t i) const;
  struct EntryRanges {
    size_t key_start, key_end, value_start, value_end;
  };
  std::optional<EntryRanges> entry_ranges(size_t i) const;
  std::pair<ByteView, ByteView> last_entry() const;
  size_t length_of_keys(size_t start, size_t end) const;
  size_t length_of_pairs(size_t start, size_t end) const;
  size_t total_length() const;

  // (index, found): where the key is, or where it would be inserted.
  std::pair<size_t, bool> search_key(ByteView query, KeyCompare compare) const;

 private:
  // The offset helpers every accessor runs through, inline: they are on the
  // path of every search and in-place edit.
  std::optional<size_t> u32_at(size_t pos) const {
    if (pos > page_.size() || page_.size() - pos < 4) return std::nullopt;
    return base::load_u32(page_.data() + pos);
  }
  size_t keys_start() const {
    return 4 + (key_width_ ? 0 : 4 * num_pairs_) + (value_width_ ? 0 : 4 * num_pairs_);
  }
  size_t value_array() const { return 4 + (key_width_ ? 0 : 4 * num_pairs_); }
  std::optional<size_t> key_start(size_t i) const {
    if (i == 0) return keys_start();
    if (key_width_) return keys_start() + i * *key_width_;
    return u32_at(4 + 4 * (i - 1));
  }
  std::optional<size_t> key_end(size_t i) const {
    if (key_width_) return keys_start() + (i + 1) * *key_width_;
    return u32_at(4 + 4 * i);
  }
  ByteView slice(size_t start, size_t end) const;

  ByteView page_;
  Width key_width_;
  Width value_width_;
  size_t num_pairs_;
};

// Checks a leaf read from the file before any accessor trusts it: type byte,
// a count of at least 1, end offsets increasing and inside the page, fixed
// widths fitting, and each key and value valid for its type (UTF-8 of text,
// exact widths); with `compare`, keys strictly ascending. Corrupted
// otherwise. `key_valid` / `value_valid` may be null (any bytes accepted).
using BytesValid = bool (*)(ByteView);
StorageResult<void> check_leaf(ByteView page, PageNumber number, Width key_width,
                               Width value_width, BytesValid key_valid = nullptr,
                               BytesValid value_valid = nullptr, KeyCompare compare = nullptr);

// Copies a few bytes; the common widths of fixed-width keys and values
// become single moves. An empty value (a unit value, or the values of a
// multimap's value sub-tree) may view no memory at all, and memcpy from a
// null pointer is undefined even for no bytes.
inline void copy_small(uint8_t* out, ByteView bytes) {
  switch (bytes.size()) {
    case 0: break;
    case 4: std::memcpy(out, bytes.data(), 4); break;
    case 8: std::memcpy(out, bytes.data(), 8); break;
    default: std::memcpy(out, bytes.data(), bytes.size());
  }
}

// Writes one leaf into a page: the header at once, then entries one by one.
class RawLeafBuilder {
 public:
  RawLeafBuilder(std::span<uint8_t> page, size_t num_pairs, Width key_width, Width value_width,
                 size_t provisioned_key_bytes);
  void append(ByteView key, ByteView value);
  // append for a leaf whose keys and values both have a fixed width: each
  // goes straight to its slot in its array. A bulk write of a table of
  // fixed-width rows (a hash index) copies hundreds of entries a page.
  void append_fixed(ByteView key, ByteView value) {
    const size_t i = pairs_written_++;
    MAROLIN_ASSERT(i < num_pairs_ && key_width_ && value_width_ && key.size() == *key_width_ &&
                   value.size() == *value_width_);
    copy_small(page_.data() + keys_start_ + i * key.size(), key);
    copy_small(page_.data() + keys_start_ + provisioned_key_bytes_ + i * value.size(), value);
  }
  // Checks that every entry was written and the keys filled their area.
  void finish() const;

 private:
  std::span<uint8_t> page_;
  size_t num_pairs_;
  Width key_width_;
  Width value_width_;
  size_t provisioned_key_bytes_;
  size_t pairs_written_ = 0;
  size_t keys_start_;
};

// Collects entries (borrowed, in ascending key order) for new leaves and
// writes them into one page or splits them over two.
class LeafBuilder {
 public:
  LeafBuilder(std::shared_ptr<PageAllocator> mem, std::shared_ptr<SharedPageTracker> tracker,
              size_t capacity, Width key_width, Width value_width);

  void push(ByteView key, ByteView value);
  void push_all_except(const LeafAccessor& leaf, std::optional<size_t> except);
  size_t num_pairs() const { return pairs_.size(); }
  bool should_split() const;
  StorageResult<PageMut> build();
  // (first page, separator = last key of the first page, second page).
  StorageResult<std::tuple<PageMut, ByteView, PageMut>> build_split();

 private:
  size_t required(size_t start, size_t end) const;
  StorageResult<PageMut> write_page(size_t start, size_t end);

  std::shared_ptr<PageAllocator> mem_;
  std::shared_ptr<SharedPageTracker> tracker_;
  Width key_width_;
  Width value_width_;
  std::vector<std::pair<ByteView, ByteView>> pairs_;
  size_t total_key_bytes_ = 0;
  size_t total_value_bytes_ = 0;
};

// Changes one leaf of the running write transaction in place. The results
// are byte for byte what a rebuild of the same entries would write.
class LeafMutator {
 public:
  LeafMutator(std::span<uint8_t> page, Width key_width, Width value_width);

  void insert(size_t i, ByteView key, ByteView value);
  void remove(size_t i);
  void replace(size_t i, ByteView value);
  void update_value_end(size_t i, std::ptrdiff_t delta);

  static bool sufficient_replace_inplace_space(ByteView page, size_t i, Width key_width,
                                               Width value_width, size_t new_value_length);

 private:
  std::span<uint8_t> page_;
  Width key_width_;
  Width value_width_;
};

}  // namespace zelk
