// Checks every tree page read from the file before the tree code trusts it,
// and the key searches over checked pages. A page read from the file may be
// damaged; a damaged page is reported as Corrupted, never read outside its
// bytes and never taken for a broken invariant of our own code.
//
// Two checks: the page's layout must be consistent with its length (so no
// read leaves its bytes), and a committed page must hash to the checksum its
// parent branch (or, for a root, the tree's header) records for it (so a
// flipped bit is not answered as data, nor copied into a new page with a
// fresh checksum by a write). A page the running write transaction wrote
// has no checksum yet and is only checked for its layout.
#pragma once

#include <cstddef>
#include <utility>

#include "base/le.h"
#include "base/panic.h"
#include "zelk/error.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/cached_file.h"
#include "zelk/tree_store/tree_shape.h"

namespace zelk {

class BranchAccessor;
class TransactionalMemory;

// The page's kind (LEAF or BRANCH) once its header, counts, end offsets and
// fixed widths are consistent with the page's length; Corrupted otherwise.
StorageResult<uint8_t> check_tree_page(ByteView page, PageNumber number, const TreeShape& shape);
// A page read from the file is checked once per buffer: the result is
// remembered while the buffer is shared with the reader cache (a shared
// buffer is never changed in place; the writer takes a copy of it), so warm
// reads don't walk every offset array again.
StorageResult<uint8_t> check_tree_page(const PageImpl& page, const TreeShape& shape);
inline StorageResult<uint8_t> check_tree_page(const PageMut& page, const TreeShape& shape) {
  return check_tree_page(page.memory(), page.get_page_number(), shape);
}

// Corrupted unless the page of that kind (checked by check_tree_page)
// hashes to `expected`. PENDING_CHECKSUM, the mark of a page the running
// write transaction wrote, passes.
StorageResult<void> check_page_checksum(ByteView page, PageNumber number, uint8_t kind,
                                        const TreeShape& shape, Checksum expected);
// check_tree_page, then check_page_checksum: the checks of a committed page
// read straight from the file, outside the read cache.
StorageResult<uint8_t> verify_tree_page(ByteView page, PageNumber number, const TreeShape& shape,
                                        Checksum expected);
// The same for a page the write transaction read for its own use (a bulk
// merge reads each page it rewrites once, outside the read cache): a page
// it wrote itself is checked for its layout only, any other against
// `expected`. The outcome is remembered per thread for the buffer, as
// check_tree_page does.
StorageResult<uint8_t> verify_tree_page(TransactionalMemory& mem, const PageImpl& page,
                                        const TreeShape& shape, Checksum expected);

// A tree page and its kind (LEAF or BRANCH), checked.
struct CheckedPage {
  PageImpl page;
  uint8_t kind;
};
// Reads a tree page for the tree code and checks it against `expected`, the
// checksum its parent (or the tree's header) records for it. A committed
// page is checked once per cached buffer and tree shape: the read cache
// keeps the result on the buffer's entry (a shared buffer is never changed
// in place, and the note goes when the entry does), so warm reads neither
// walk the page's offsets nor hash it again.
StorageResult<CheckedPage> read_tree_page(TransactionalMemory& mem, PageNumber number,
                                          Checksum expected, CacheHint hint,
                                          const TreeShape& shape);
// The checks of read_tree_page on a page already read with
// TransactionalMemory::get_page_noted (its note, and whether the buffer is
// the read cache's).
StorageResult<uint8_t> check_noted_page(TransactionalMemory& mem, const PageImpl& page, uint64_t note,
                                        bool cached, Checksum expected, CacheHint hint,
                                        const TreeShape& shape);
// The kind a cache note records for `shape`, 0 when the note says nothing
// about this shape. Only a note that also says the page matched its
// checksum spares a committed page its checks (see check_noted_page).
uint8_t noted_kind(uint64_t note, const TreeShape& shape);
// Checks a committed page taken in place from the mapped file (see
// PagedCachedFile::view) at file offset `offset`: its layout and checksum,
// once per page, checksum and shape for as long as the store is open.
StorageResult<uint8_t> check_mapped_page(TransactionalMemory& mem, ByteView page, PageNumber number,
                                         uint64_t offset, Checksum expected,
                                         const TreeShape& shape);

// The layout of a leaf that passed check_tree_page for `shape`, worked out
// once for reading many of its entries. entry(i) gives the same byte ranges
// as LeafAccessor::entry_ranges, straight from the layout: the check has
// already seen every end offset lie in order inside the page.
class CheckedLeafLayout {
 public:
  CheckedLeafLayout(ByteView page, size_t n, const TreeShape& shape)
      : p_(page.data()), size_(page.size()), key_width_(shape.key_width.value_or(0)),
        value_width_(shape.value_width.value_or(0)), fixed_keys_(shape.key_width.has_value()),
        fixed_values_(shape.value_width.has_value()) {
    keys_start_ = 4 + (fixed_keys_ ? 0 : 4 * n) + (fixed_values_ ? 0 : 4 * n);
    value_array_ = 4 + (fixed_keys_ ? 0 : 4 * n);
    values_start_ = n == 0 ? keys_start_ : key_end(n - 1);
  }

  LeafAccessor::EntryRanges entry(size_t i) const {
    const size_t key_start = i == 0 ? keys_start_ : key_end(i - 1), end = key_end(i);
    MAROLIN_ASSERT(key_start <= end && end <= size_);
    auto [value_start, value_stop] = value(i);
    return LeafAccessor::EntryRanges{key_start, end, value_start, value_stop};
  }
  // The byte range [start, end) of value i alone.
  std::pair<size_t, size_t> value(size_t i) const {
    const size_t start = i == 0 ? values_start_ : value_end(i - 1), end = value_end(i);
    MAROLIN_ASSERT(start <= end && end <= size_);
    return {start, end};
  }
  // Where the keys begin: fixed-width keys lie back to back from here.
  size_t keys_start() const { return keys_start_; }

 private:
  size_t key_end(size_t j) const {
    return fixed_keys_ ? keys_start_ + (j + 1) * key_width_ : base::load_u32(p_ + 4 + 4 * j);
  }
  size_t value_end(size_t j) const {
    return fixed_values_ ? values_start_ + (j + 1) * value_width_ : base::load_u32(p_ + value_array_ + 4 * j);
  }

  const uint8_t* p_;
  size_t size_;
  size_t key_width_, value_width_;
  bool fixed_keys_, fixed_values_;
  size_t keys_start_ = 0, value_array_ = 0, values_start_ = 0;
};

// Byte ranges of entry i of a leaf that passed check_tree_page for `shape`.
inline LeafAccessor::EntryRanges checked_leaf_entry(ByteView page, size_t n, size_t i, const TreeShape& shape) {
  return CheckedLeafLayout(page, n, shape).entry(i);
}

// Bisection over a checked leaf: (index, found); when absent the index is
// where the key would be inserted.
std::pair<size_t, bool> leaf_search(const LeafAccessor& leaf, ByteView key, KeyCompare compare);

// The child whose subtree covers the key: a key equal to separator i goes to
// child i, a key above every separator to the last child.
std::pair<size_t, PageNumber> branch_child_for_key(const BranchAccessor& branch, ByteView key,
                                                   KeyCompare compare);

// The same two searches over a page checked against `shape`. For the
// fixed-width integer keys the bisection reads the keys in place and
// compares them inline instead of through the shape's function; it takes
// the very same steps, so every answer is the same.
std::pair<size_t, bool> leaf_search(const LeafAccessor& leaf, ByteView key, const TreeShape& shape);
std::pair<size_t, PageNumber> branch_child_for_key(const BranchAccessor& branch, ByteView key,
                                                   const TreeShape& shape);

}  // namespace zelk
