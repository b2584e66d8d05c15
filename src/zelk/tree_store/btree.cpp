/*
 * Finds single keys and the greatest entry of a read-only tree by walking from the root page, held
 * since create, down to a leaf. Each step takes the child's page number and checksum from its
 * parent and passes both to read_tree_page, so a page is checked before the descent uses it. The
 * root goes through root_kind instead, which checks it against the header's checksum. Results are
 * guards holding their leaf page.
 */
#include "zelk/tree_store/btree.h"

#include <tuple>

#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

StorageResult<BtreeView> BtreeView::create(std::optional<BtreeHeader> root, CacheHint hint,
                                           TransactionGuardRef guard,
                                           std::shared_ptr<TransactionalMemory> mem,
                                           TreeShape shape) {
  std::optional<PageImpl> root_page;
  uint64_t note = 0;
  bool cached = false;
  if (root) {
    // The root is checked when first used; a note on its cached buffer
    // (for this shape) may say it already passed.
    auto read = TRY(mem->get_page_noted(root->root, hint));
    root_page.emplace(std::move(read.page));
    note = read.note;
    cached = read.cached;
  }
  return BtreeView(root, std::move(root_page), note, cached, hint, std::move(guard), std::move(mem),
                   shape);
}

namespace {
PageReader reader_of(std::shared_ptr<TransactionalMemory> mem, CacheHint hint) {
  return [mem = std::move(mem), hint](PageNumber p) { return mem->get_page(p, hint); };
}
}  // namespace

StorageResult<bool> BtreeView::verify_checksum() const {
  RawBtree tree{root_, shape_.key_width, shape_.value_width, reader_of(mem_, hint_)};
  return tree.verify_checksum();
}

StorageResult<void> BtreeView::visit_all_pages(const PageVisitor& visitor) const {
  UntypedBtree tree{root_, shape_.key_width, shape_.value_width, reader_of(mem_, hint_)};
  return tree.visit_all_pages(visitor);
}

// Both root_ and root_page_ must be set; get() and last() return early for an empty tree before
// they call this.
StorageResult<uint8_t> BtreeView::root_kind() const {
  return check_noted_page(*mem_, *root_page_, root_note_, root_cached_, root_->checksum, hint_, shape_);
}

StorageResult<std::optional<RawGuard>> BtreeView::get(ByteView key) const {
  if (!root_page_) return std::optional<RawGuard>();
  uint8_t kind = TRY(root_kind());
  // The root stays the view's own; only pages below it are held here.
  const PageImpl* page = &*root_page_;
  std::optional<PageImpl> held;
  while (true) {
    if (kind == LEAF) {
      LeafAccessor leaf(page->memory(), shape_.key_width, shape_.value_width);
      auto [index, found] = leaf_search(leaf, key, shape_);
      if (!found) return std::optional<RawGuard>();
      auto [start, end] = *leaf.value_range(index);
      // A root leaf still belongs to the view, so its handle is copied; a lower leaf is held by
      // this call alone and can be moved out.
      PageImpl owner = held ? std::move(*held) : *page;
      return std::optional<RawGuard>(
          RawGuard::on_page(std::move(owner), start, end >= start ? end - start : 0));
    }
    PageNumber child;
    Checksum checksum;
    {
      // The accessor looks into the current page, so the child's number and checksum are copied
      // out and its scope ends before held is replaced.
      BranchAccessor branch(page->memory(), shape_.key_width);
      size_t c;
      std::tie(c, child) = branch_child_for_key(branch, key, shape_);
      checksum = *branch.child_checksum(c);
    }
    CheckedPage next = TRY(read_tree_page(*mem_, child, checksum, hint_, shape_));
    held.emplace(std::move(next.page));
    page = &*held;
    kind = next.kind;
  }
}

StorageResult<std::optional<std::pair<RawGuard, RawGuard>>> BtreeView::last() const {
  using Pair = std::pair<RawGuard, RawGuard>;
  if (!root_page_) return std::optional<Pair>();
  PageImpl page = *root_page_;
  uint8_t kind = TRY(root_kind());
  while (true) {
    if (kind == LEAF) {
      LeafAccessor leaf(page.memory(), shape_.key_width, shape_.value_width);
      // Relies on a leaf having at least one entry; with none, num_pairs() - 1 would wrap.
      auto r = *leaf.entry_ranges(leaf.num_pairs() - 1);
      // The key guard gets a copy of the page handle and the value guard the original, so either
      // can outlive the other. The move has to come second.
      RawGuard key = RawGuard::on_page(page, r.key_start, r.key_end - r.key_start);
      RawGuard value = RawGuard::on_page(std::move(page), r.value_start, r.value_end - r.value_start);
      return std::optional<Pair>(Pair(std::move(key), std::move(value)));
    }
    PageNumber child;
    Checksum checksum;
    {
      BranchAccessor branch(page, shape_.key_width);
      child = *branch.child_page(branch.num_keys());
      checksum = *branch.child_checksum(branch.num_keys());
    }
    CheckedPage next = TRY(read_tree_page(*mem_, child, checksum, hint_, shape_));
    page = std::move(next.page);
    kind = next.kind;
  }
}

}  // namespace zelk
