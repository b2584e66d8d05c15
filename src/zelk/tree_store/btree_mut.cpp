#include "zelk/tree_store/btree_mut.h"

#include "base/panic.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

RawBtreeMut::RawBtreeMut(std::optional<BtreeHeader> root, TransactionGuardRef guard,
                         std::shared_ptr<TransactionalMemory> mem,
                         std::shared_ptr<FreedPageList> freed_pages,
                         std::shared_ptr<SharedPageTracker> page_tracker, TreeShape shape)
    : root_(root),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)),
      page_tracker_(std::move(page_tracker)),
      shape_(shape) {}

StorageResult<void> RawBtreeMut::usable() const {
  // After a failed change the root may reach pages already given back.
  if (failed_) return base::fail(StorageError::previous_io());
  return {};
}

StorageResult<std::optional<RawGuard>> RawBtreeMut::insert(ByteView key, ByteView value) {
  TRY_VOID(usable());
  std::lock_guard lock(freed_pages_->mutex);
  MutateHelper helper(root_, true, mem_, freed_pages_->pages, page_tracker_, shape_);
  auto r = helper.insert(key, value);
  if (!r) {
    failed_ = true;
    return base::fail(std::move(r).error());
  }
  return std::move(r->first);
}

StorageResult<std::optional<RawGuard>> RawBtreeMut::remove(ByteView key) {
  TRY_VOID(usable());
  std::lock_guard lock(freed_pages_->mutex);
  MutateHelper helper(root_, true, mem_, freed_pages_->pages, page_tracker_, shape_);
  auto r = helper.remove(key);
  if (!r) {
    failed_ = true;
    return base::fail(std::move(r).error());
  }
  return std::move(*r);
}

StorageResult<void> RawBtreeMut::insert_sorted(const SortedRun& run) {
  TRY_VOID(usable());
  if (run.size() == 0) return {};
  std::lock_guard lock(freed_pages_->mutex);
  BulkMerge merge(root_, mem_, freed_pages_->pages, page_tracker_, shape_);
  auto r = merge.merge(run);
  if (!r) {
    failed_ = true;
    return base::fail(std::move(r).error());
  }
  return {};
}

StorageResult<ValueWriteGuard> RawBtreeMut::insert_reserve(ByteView key, size_t length) {
  TRY_VOID(usable());
  std::lock_guard lock(freed_pages_->mutex);
  if (length < 8) base::panic("assertion failed: data.len() >= 8");
  ByteString zeros(length, 0);
  MutateHelper helper(root_, true, mem_, freed_pages_->pages, page_tracker_, shape_);
  auto r = helper.insert(key, zeros);
  if (!r) {
    failed_ = true;
    return base::fail(std::move(r).error());
  }
  r->first.reset();
  return std::move(r->second);
}

StorageResult<void> RawBtreeMut::insert_inplace(ByteView key, ByteView value) {
  TRY_VOID(usable());
  std::vector<PageNumber> fake_freed_pages;
  auto closed = std::make_shared<SharedPageTracker>();
  closed->policy.close();
  MutateHelper helper(root_, true, mem_, fake_freed_pages, closed, shape_);
  auto r = helper.insert_inplace(key, value);
  if (!r) return base::fail(std::move(r).error());  // nothing was written
  MAROLIN_ASSERT(fake_freed_pages.empty());
  return {};
}

StorageResult<BtreeView> RawBtreeMut::read_tree() const {
  TRY_VOID(usable());
  return BtreeView::create(root_, CacheHint::CheckWriteBuffer, guard_, mem_, shape_);
}

StorageResult<BtreeRangeIter> RawBtreeMut::range(const RangeBounds& bounds) const {
  BtreeView view = TRY(read_tree());
  std::optional<PageNumber> root;
  if (root_) root = root_->root;
  return BtreeRangeIter::create(bounds, root, mem_, view.hint(), shape_);
}

StorageResult<BtreeExtractIf> RawBtreeMut::extract_from_if(const RangeBounds& bounds,
                                                           BtreeExtractIf::Predicate predicate) {
  BtreeRangeIter inner = TRY(range(bounds));
  return BtreeExtractIf(std::move(inner), std::move(predicate), &root_, &failed_, freed_pages_,
                        page_tracker_, mem_, shape_);
}

StorageResult<std::optional<BtreeHeader>> RawBtreeMut::finalize_dirty_checksums() {
  // The one gate every commit passes: a tree whose change failed never gets
  // its root stored.
  TRY_VOID(usable());
  if (!root_) return std::optional<BtreeHeader>();
  if (!mem_->uncommitted(root_->root)) return root_;
  UntypedBtreeMut tree(root_, shape_.key_width, shape_.value_width, mem_);
  Checksum checksum = TRY(tree.finalize_dirty_checksums_helper(root_->root));
  root_->checksum = checksum;
  return root_;
}

// ------------------------------------------------------ checksum finalisation

StorageResult<Checksum> UntypedBtreeMut::finalize_dirty_checksums_helper(PageNumber number) {
  if (!mem_->uncommitted(number)) {
    base::panic("assertion failed: self.mem.uncommitted(page_number)");
  }
  PageMut page = TRY(mem_->get_page_mut(number));
  TreeShape shape{key_width_, value_width_, nullptr};
  uint8_t kind = TRY(check_tree_page(page, shape));
  if (kind == LEAF) return leaf_checksum(page.memory(), number, key_width_, value_width_);

  std::vector<std::tuple<size_t, PageNumber, Checksum>> updated;
  {
    BranchAccessor branch(page, key_width_);
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      PageNumber child = *branch.child_page(i);
      if (!mem_->uncommitted(child)) continue;
      Checksum sum = TRY(finalize_dirty_checksums_helper(child));
      updated.emplace_back(i, child, sum);
    }
  }
  BranchMutator mutator(page.memory_mut());
  for (auto [i, child, sum] : updated) mutator.write_child_page(i, child, sum);
  return branch_checksum(page.memory(), number, key_width_);
}

StorageResult<void> UntypedBtreeMut::dirty_leaf_visitor(const LeafVisitor& visitor) {
  if (!root_ || !mem_->uncommitted(root_->root)) return {};
  return dirty_leaf_visitor_helper(root_->root, visitor);
}

StorageResult<void> UntypedBtreeMut::dirty_leaf_visitor_helper(PageNumber number,
                                                               const LeafVisitor& visitor) {
  if (!mem_->uncommitted(number)) {
    base::panic("assertion failed: self.mem.uncommitted(page_number)");
  }
  PageMut page = TRY(mem_->get_page_mut(number));
  TreeShape shape{key_width_, value_width_, nullptr};
  uint8_t kind = TRY(check_tree_page(page, shape));
  if (kind == LEAF) return visitor(page);
  BranchAccessor branch(page, key_width_);
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    PageNumber child = *branch.child_page(i);
    if (mem_->uncommitted(child)) TRY_VOID(dirty_leaf_visitor_helper(child, visitor));
  }
  return {};
}

}  // namespace zelk
