// Branch pages: the inner nodes of a B-tree. N keys, N + 1 children; each
// child's page number and checksum are kept here, so a tree verifies from its
// root header down. Layout (little-endian, offsets absolute):
//   0: type 2   1: unused   2: u16 N   4..7: unused
//   8: N + 1 child checksums (u128, low half first)
//   8 + 16(N+1): N + 1 child page numbers (packed u64)
//   32 + 24N: key end offsets (u32 each, only for variable-width keys)
//   then the keys back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zelk/error.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/page_allocator.h"
#include "zelk/tree_store/tree_shape.h"
#include "zelk/types.h"

namespace zelk {

size_t branch_required_bytes(size_t num_keys, Width key_width, size_t key_bytes);

Checksum load_checksum(const uint8_t* p);
void store_checksum(uint8_t* p, Checksum c);

// A read-only view of one branch page. Like LeafAccessor it never reads
// outside the page; pages from the file go through check_branch first.
class BranchAccessor {
 public:
  BranchAccessor(ByteView page, Width key_width);
  BranchAccessor(const PageImpl& page, Width key_width) : BranchAccessor(page.memory(), key_width) {}
  BranchAccessor(const PageMut& page, Width key_width) : BranchAccessor(page.memory(), key_width) {}

  size_t num_keys() const { return num_keys_; }
  size_t count_children() const { return num_keys_ + 1; }
  std::optional<ByteView> key(size_t i) const;
  std::optional<PageNumber> child_page(size_t i) const;
  std::optional<Checksum> child_checksum(size_t i) const;
  // End of the last key: the bytes the branch uses.
  std::optional<size_t> total_length() const;
  // (child index, page): the child whose subtree covers the query.
  std::pair<size_t, PageNumber> child_for_key(ByteView query, KeyCompare compare) const;
  ByteView page() const { return page_; }

 private:
  std::optional<size_t> u32_at(size_t pos) const;
  size_t keys_start() const;
  std::optional<size_t> key_start(size_t i) const;
  std::optional<size_t> key_end(size_t i) const;

  ByteView page_;
  Width key_width_;
  size_t num_keys_;
};

// Checks a branch read from the file: type byte, at least one key, arrays
// inside the page, key end offsets increasing and inside the page, keys valid
// for their type and (with `compare`) strictly ascending. Corrupted
// otherwise.
StorageResult<void> check_branch(ByteView page, PageNumber number, Width key_width,
                                 BytesValid key_valid = nullptr, KeyCompare compare = nullptr);

class RawBranchBuilder {
 public:
  RawBranchBuilder(std::span<uint8_t> page, Width key_width, size_t num_keys);
  void write_first_page(PageNumber page, Checksum checksum);
  // Key n together with child n + 1; keys strictly in order.
  void write_nth_key(ByteView key, PageNumber page, Checksum checksum, size_t n);
  void finish() const;

 private:
  std::span<uint8_t> page_;
  Width key_width_;
  size_t num_keys_;
  size_t keys_written_ = 0;
};

// Collects children and keys (borrowed) for new branches.
class BranchBuilder {
 public:
  using Child = std::pair<PageNumber, Checksum>;

  BranchBuilder(std::shared_ptr<PageAllocator> mem, std::shared_ptr<SharedPageTracker> tracker,
                size_t capacity, Width key_width);

  void push_child(PageNumber page, Checksum checksum);
  void push_key(ByteView key);
  void push_all(const BranchAccessor& branch);
  size_t child_count() const { return children_.size(); }
  size_t key_count() const { return keys_.size(); }
  size_t total_key_bytes() const { return total_key_bytes_; }
  bool should_split() const;
  StorageResult<PageMut> build();
  // (first page, middle key (stored in neither page), second page).
  StorageResult<std::tuple<PageMut, ByteView, PageMut>> build_split();
  std::pair<std::vector<Child>, std::vector<ByteString>> into_parts();

 private:
  StorageResult<PageMut> write_page(size_t first_child, size_t first_key, size_t num_keys);

  std::shared_ptr<PageAllocator> mem_;
  std::shared_ptr<SharedPageTracker> tracker_;
  Width key_width_;
  std::vector<Child> children_;
  std::vector<ByteView> keys_;
  size_t total_key_bytes_ = 0;
};

// Changes one branch of the running write transaction in place.
class BranchMutator {
 public:
  explicit BranchMutator(std::span<uint8_t> page);
  void write_child_page(size_t i, PageNumber page, Checksum checksum);

  // Whether the branch has room for one more key of `key_bytes` bytes.
  static bool sufficient_insert_inplace_space(ByteView page, Width key_width, size_t key_bytes);
  // Child i split in two: it becomes `left`, and `separator` and `right`
  // follow it as key i and child i + 1. The used bytes are those a rebuild
  // of the same children and keys writes.
  void insert_child(size_t i, Width key_width, PageNumber left, Checksum left_checksum,
                    ByteView separator, PageNumber right, Checksum right_checksum);

 private:
  std::span<uint8_t> page_;
};

}  // namespace zelk
