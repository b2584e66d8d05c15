/*
 * Treats a multimap table as an outer tree whose leaves lead to further trees of values, and
 * settles, visits or verifies the pages of both levels. Settling works from the bottom up:
 * sub-tree checksums are written into the outer leaves before the outer tree's own are computed.
 * Visiting and verifying work from the top down, finding the sub-trees by parsing each outer page.
 * The outer tree is always described with variable-width values, since collections differ in
 * length.
 */
#include "zelk/multimap_pages.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "zelk/multimap_collection.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/btree_mut.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

// The returned reader holds its own share of the page store, so it can be kept after the caller's
// pointer is gone.
PageReader page_reader(std::shared_ptr<TransactionalMemory> mem, CacheHint hint) {
  return [mem = std::move(mem), hint](PageNumber number) { return mem->get_page(number, hint); };
}

// The root is taken by value, so the new checksum reaches the caller only through the returned
// header.
StorageResult<std::optional<BtreeHeader>> finalize_tree_and_subtree_checksums(
    std::optional<BtreeHeader> root, Width key_width, Width value_width,
    const std::shared_ptr<TransactionalMemory>& mem) {
  UntypedBtreeMut outer(root, key_width, std::nullopt, mem);

  auto leaf_step = [&](PageMut& leaf_page) -> StorageResult<void> {
    TreeShape shape{key_width, std::nullopt, nullptr};
    TRY_VOID(check_tree_page(leaf_page, shape));
    // Changed headers are gathered first and written once the accessor is gone, because the
    // mutator edits the same page bytes the accessor reads.
    std::vector<std::pair<size_t, BtreeHeader>> updates;
    {
      LeafAccessor leaf(leaf_page.memory(), key_width, std::nullopt);
      for (size_t i = 0; i < leaf.num_pairs(); ++i) {
        auto entry = leaf.entry(i);
        if (!entry) return base::fail(StorageError::corrupted("multimap leaf entry unreadable"));
        auto header = TRY(DynamicCollection::subtree_header(entry->second));
        if (!header) continue;  // inline: covered by the leaf's own checksum
        // An unchanged sub-tree already carries its final checksum.
        if (!mem->uncommitted(header->root)) continue;
        // A sub-tree's keys are the values and its entries are empty, hence the value width in the
        // key's place and a value width of zero.
        UntypedBtreeMut sub(*header, value_width, size_t(0), mem);
        header->checksum = TRY(sub.finalize_dirty_checksums_helper(header->root));
        updates.emplace_back(i, *header);
      }
    }
    // Only the checksum bytes of each header change; the collection keeps
    // its length, so the edit fits in place.
    LeafMutator mutator(leaf_page.memory_mut(), key_width, std::nullopt);
    // Replacing an entry neither adds nor removes one, so the noted indexes stay right throughout
    // the loop.
    for (const auto& [i, header] : updates) {
      mutator.replace(i, DynamicCollection::make_subtree_data(header));
    }
    return {};
  };
  // This has to finish before the outer checksums are taken: it changes leaf bytes that those
  // checksums cover.
  TRY_VOID(outer.dirty_leaf_visitor(leaf_step));

  if (!root || !mem->uncommitted(root->root)) return root;
  root->checksum = TRY(outer.finalize_dirty_checksums_helper(root->root));
  return root;
}

StorageResult<std::vector<BtreeHeader>> parse_subtree_roots(ByteView page, PageNumber number,
                                                            Width key_width) {
  std::vector<BtreeHeader> out;
  TreeShape shape{key_width, std::nullopt, nullptr};
  uint8_t kind = TRY(check_tree_page(page, number, shape));
  // Branch pages hold no collections, so callers can pass in every page of the outer tree without
  // picking out the leaves.
  if (kind == BRANCH) return out;
  LeafAccessor leaf(page, key_width, std::nullopt);
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    auto entry = leaf.entry(i);
    if (!entry) return base::fail(StorageError::corrupted("multimap leaf entry unreadable"));
    auto header = TRY(DynamicCollection::subtree_header(entry->second));
    if (header) out.push_back(*header);
  }
  return out;
}

StorageResult<void> UntypedMultiBtree::visit_all_pages(const PageVisitor& visitor) const {
  if (!root) return {};
  PageReader read = page_reader(mem, hint);
  UntypedBtree outer{root, key_width, std::nullopt, read};
  PageVisitor combined = [&](const std::vector<PageNumber>& path) -> StorageResult<void> {
    // The outer page is reported before the sub-trees it leads to, and a failing visitor ends the
    // walk.
    TRY_VOID(visitor(path));
    PageImpl page = TRY(read(path.back()));
    auto subtrees = TRY(parse_subtree_roots(page.memory(), path.back(), key_width));
    for (const BtreeHeader& header : subtrees) {
      UntypedBtree sub{header, value_width, size_t(0), read};
      // Sub-trees get the plain visitor, not the combined one, which would try to read their
      // values as collections.
      TRY_VOID(sub.visit_all_pages(visitor));
    }
    return {};
  };
  return outer.visit_all_pages(combined);
}

StorageResult<bool> verify_tree_and_subtree_checksums(
    std::optional<BtreeHeader> root, Width key_width, Width value_width,
    const std::shared_ptr<TransactionalMemory>& mem, CacheHint hint) {
  if (!root) return true;
  PageReader read = page_reader(mem, hint);
  RawBtree outer{root, key_width, std::nullopt, read};
  // The outer tree comes first because the sub-tree headers, with the checksums to compare
  // against, are read from its leaves. A mismatch gives false, while a page that cannot be read or
  // parsed gives an error.
  if (!TRY(outer.verify_checksum())) return false;

  TreeShape shape{key_width, std::nullopt, nullptr};
  auto pages = TRY(AllPageNumbersBtreeIter::create(*root, shape, mem, hint));
  while (true) {
    auto number = TRY(pages.next());
    if (!number) break;
    PageImpl page = TRY(read(*number));
    auto subtrees = TRY(parse_subtree_roots(page.memory(), *number, key_width));
    for (const BtreeHeader& header : subtrees) {
      RawBtree sub{header, value_width, size_t(0), read};
      if (!TRY(sub.verify_checksum())) return false;
    }
  }
  return true;
}

}  // namespace zelk
