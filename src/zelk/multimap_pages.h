// Whole-table page work on multimap tables, whose pages lie in two levels:
// the outer tree (key -> value collection) and one value sub-tree per key
// whose set outgrew the inline form. A sub-tree's header, root checksum
// included, sits inside an outer leaf, so the outer leaf's checksum covers
// it: at commit every changed sub-tree is finalised and its header written
// into its outer leaf before that leaf's own checksum is taken. Getting this
// order wrong would make the newest commit fail verification at every later
// repair.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "zelk/error.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/cached_file.h"

namespace zelk {

class TransactionalMemory;

// Replaces every checksum placeholder of a multimap table: the dirty
// sub-trees of each dirty outer leaf first, their final headers patched into
// the leaf, then the outer tree bottom-up. Gives the root header with its
// final checksum (unchanged when the root is not dirty).
StorageResult<std::optional<BtreeHeader>> finalize_tree_and_subtree_checksums(
    std::optional<BtreeHeader> root, Width key_width, Width value_width,
    const std::shared_ptr<TransactionalMemory>& mem);

// The value sub-tree headers held in one page of a multimap's outer tree, in
// entry order; none for a branch. Corrupted for a page that is neither a
// well-formed leaf nor a branch, or a collection that is not accepted.
StorageResult<std::vector<BtreeHeader>> parse_subtree_roots(ByteView page, PageNumber number,
                                                            Width key_width);

// An untyped multimap table for page walks.
struct UntypedMultiBtree {
  std::optional<BtreeHeader> root;
  Width key_width;
  Width value_width;
  std::shared_ptr<TransactionalMemory> mem;
  CacheHint hint = CacheHint::CheckWriteBuffer;

  // Every page once: an outer page, then (for a leaf) the pages of its
  // sub-trees in entry order, then (for a branch) the outer pages below it.
  StorageResult<void> visit_all_pages(const PageVisitor& visitor) const;
};

// True when every checksum of the outer tree and of every sub-tree is right.
StorageResult<bool> verify_tree_and_subtree_checksums(
    std::optional<BtreeHeader> root, Width key_width, Width value_width,
    const std::shared_ptr<TransactionalMemory>& mem, CacheHint hint = CacheHint::CheckWriteBuffer);

// How the walks read pages of the page store.
PageReader page_reader(std::shared_ptr<TransactionalMemory> mem, CacheHint hint);

}  // namespace zelk
