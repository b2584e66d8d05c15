// Page checksums (XXH3-128, seed 0, of a page's used bytes), tree
// verification against a root checksum, and page walks. A branch keeps its
// children's checksums, so the root checksum covers the whole tree.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "zelk/error.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/tree_shape.h"

namespace zelk {

// XXH3-128 with seed 0 as one 128-bit number.
Checksum hash128(ByteView bytes);

// Checksum of bytes 0..T of a leaf; Corrupted when the count is zero or the
// end offset is missing or beyond the page.
StorageResult<Checksum> leaf_checksum(ByteView page, PageNumber number, Width key_width,
                                      Width value_width);
// Checksum of bytes 0..end of the last key of a branch.
StorageResult<Checksum> branch_checksum(ByteView page, PageNumber number, Width key_width);

// How verification and walks fetch a page (the page manager's read with the
// tree's cache hint).
using PageReader = std::function<StorageResult<PageImpl>(PageNumber)>;

// An untyped tree for verification.
struct RawBtree {
  std::optional<BtreeHeader> root;
  Width key_width;
  Width value_width;
  PageReader read_page;

  // True when the page and everything below it match the expected
  // checksums; false at the first mismatch (a damaged page counts as one);
  // an error only when a page cannot be read.
  StorageResult<bool> verify_checksum_helper(PageNumber page, Checksum expected) const;
  // True for an empty tree.
  StorageResult<bool> verify_checksum() const;
};

// Receives the path from the root to the visited page, root first.
using PageVisitor = std::function<StorageResult<void>(const std::vector<PageNumber>& path)>;

// An untyped tree for page walks: every page once, parents before children,
// children left to right.
struct UntypedBtree {
  std::optional<BtreeHeader> root;
  Width key_width;
  Width value_width;
  PageReader read_page;

  StorageResult<void> visit_pages_helper(std::vector<PageNumber>& path,
                                         const PageVisitor& visitor) const;
  StorageResult<void> visit_all_pages(const PageVisitor& visitor) const;
};

}  // namespace zelk
