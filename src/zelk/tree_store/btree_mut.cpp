#include "zelk/tree_store/btree_mut.h"

#include <vector>

#include "base/panic.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"
#include "base/side_by_side.h"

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

const LeafPath* RawBtreeMut::current_path() const {
  if (!path_root_ || !root_ || !(*path_root_ == *root_)) return nullptr;
  return &path_;
}

StorageResult<MutateHelper::PathInsert> RawBtreeMut::insert_keeping(ByteView key, ByteView value,
                                                                    bool keep_previous) {
  TRY_VOID(usable());
  std::lock_guard lock(freed_pages_->mutex);
  MutateHelper helper(root_, true, mem_, freed_pages_->pages, page_tracker_, shape_);
  if (const LeafPath* path = current_path()) {
    auto direct = helper.insert_on_path(*path, key, value, keep_previous);
    if (!direct) {
      // Nothing was changed; only the page could not be read.
      forget_path();
      return base::fail(std::move(direct).error());
    }
    if (*direct) {
      path_root_ = root_;
      return std::move(**direct);
    }
  }
  forget_path();
  auto r = helper.insert(key, value, &path_);
  if (!r) {
    failed_ = true;
    return base::fail(std::move(r).error());
  }
  if (path_.leaf) path_root_ = root_;
  MutateHelper::PathInsert out;
  out.replaced = r->first.has_value();
  out.previous = std::move(r->first);
  return out;
}

StorageResult<std::optional<RawGuard>> RawBtreeMut::insert(ByteView key, ByteView value) {
  auto r = TRY(insert_keeping(key, value, true));
  return std::move(r.previous);
}

StorageResult<bool> RawBtreeMut::put(ByteView key, ByteView value) {
  auto r = TRY(insert_keeping(key, value, false));
  return r.replaced;
}

StorageResult<std::optional<InPlaceUpdate>> RawBtreeMut::update_in_leaf(ByteView key,
                                                                       InPlaceUpdater updater,
                                                                       void* context,
                                                                       ByteString& replacement) {
  TRY_VOID(usable());
  const LeafPath* path = current_path();
  if (!path) return std::optional<InPlaceUpdate>();
  std::lock_guard lock(freed_pages_->mutex);
  MutateHelper helper(root_, true, mem_, freed_pages_->pages, page_tracker_, shape_);
  auto r = helper.update_on_path(*path, key, updater, context, replacement);
  if (!r) {
    // Nothing was changed; only the page could not be read.
    forget_path();
    return base::fail(std::move(r).error());
  }
  // The root header is the same: the path stays valid.
  path_root_ = root_;
  return *r;
}

StorageResult<std::optional<RawGuard>> RawBtreeMut::get(ByteView key) const {
  TRY_VOID(usable());
  const LeafPath* path = current_path();
  if (path && path->leaf && path->covers(key, shape_.compare)) {
    // The leaf that holds every key of its range (the tree has not changed
    // since the path was recorded): no walk from the root.
    PageImpl page = TRY(mem_->get_page(*path->leaf, CacheHint::CheckWriteBuffer));
    uint8_t kind = TRY(check_tree_page(page, shape_));
    if (kind == LEAF) {
      LeafAccessor leaf(page.memory(), shape_.key_width, shape_.value_width);
      auto [index, found] = leaf_search(leaf, key, shape_);
      if (!found) return std::optional<RawGuard>();
      auto [start, end] = *leaf.value_range(index);
      return std::optional<RawGuard>(
          RawGuard::on_page(std::move(page), start, end >= start ? end - start : 0));
    }
  }
  BtreeView view = TRY(read_tree());
  return view.get(key);
}

StorageResult<std::optional<RawGuard>> RawBtreeMut::remove(ByteView key) {
  TRY_VOID(usable());
  forget_path();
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
  // The merge rebuilds leaves and branches: the recorded leaf may go.
  forget_path();
  // The merge lists the pages it frees on its own and hands them over at
  // the end, so merges into different tables of one transaction can run
  // side by side.
  std::vector<PageNumber> freed;
  BulkMerge merge(root_, mem_, freed, page_tracker_, shape_);
  merge.split();
  auto r = merge.merge(run);
  freed_pages_->add(freed);
  if (!r) {
    failed_ = true;
    return base::fail(std::move(r).error());
  }
  return {};
}

StorageResult<ValueWriteGuard> RawBtreeMut::insert_reserve(ByteView key, size_t length) {
  TRY_VOID(usable());
  forget_path();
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
  forget_path();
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
  return BtreeRangeIter::create(bounds, root_, mem_, view.hint(), shape_);
}

StorageResult<BtreeExtractIf> RawBtreeMut::extract_from_if(const RangeBounds& bounds,
                                                           BtreeExtractIf::Predicate predicate) {
  forget_path();
  BtreeRangeIter inner = TRY(range(bounds));
  return BtreeExtractIf(std::move(inner), std::move(predicate), &root_, &failed_, freed_pages_,
                        page_tracker_, mem_, shape_);
}

StorageResult<std::optional<BtreeHeader>> RawBtreeMut::finalize_dirty_checksums() {
  // The one gate every commit passes: a tree whose change failed never gets
  // its root stored.
  TRY_VOID(usable());
  // The checksums written below replace the pending marks the short insert
  // path relies on.
  forget_path();
  if (!root_) return std::optional<BtreeHeader>();
  if (!mem_->uncommitted(root_->root)) return root_;
  UntypedBtreeMut tree(root_, shape_.key_width, shape_.value_width, mem_);
  Checksum checksum = TRY(tree.finalize_dirty_checksums_helper(root_->root));
  root_->checksum = checksum;
  return root_;
}

// ------------------------------------------------------ checksum finalisation

namespace {

// The children of a branch this transaction wrote that it wrote too. They
// are independent subtrees, settled side by side: after an import batch the
// walks below reach hundreds of thousands of pages.
std::vector<std::pair<size_t, PageNumber>> dirty_children(const BranchAccessor& branch,
                                                          const TransactionalMemory& mem) {
  std::vector<std::pair<size_t, PageNumber>> out;
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    PageNumber child = *branch.child_page(i);
    if (mem.uncommitted(child)) out.emplace_back(i, child);
  }
  return out;
}

}  // namespace

StorageResult<Checksum> UntypedBtreeMut::finalize_dirty_checksums_helper(PageNumber number) {
  if (!mem_->uncommitted(number)) {
    base::panic("assertion failed: self.mem.uncommitted(page_number)");
  }
  if (auto noted = mem_->final_checksum(number)) return *noted;
  PageMut page = TRY(mem_->get_page_mut(number));
  TreeShape shape{key_width_, value_width_, nullptr};
  uint8_t kind = TRY(own_page_kind(page, shape));
  if (kind == LEAF) return leaf_checksum(page.memory(), number, key_width_, value_width_);

  const auto dirty = dirty_children(BranchAccessor(page, key_width_), *mem_);
  std::vector<Checksum> sums(dirty.size());
  TRY_VOID(base::side_by_side(
      dirty.size(),
      [&](size_t k) -> StorageResult<void> {
        sums[k] = TRY(finalize_dirty_checksums_helper(dirty[k].second));
        return {};
      },
      4));
  BranchMutator mutator(page.memory_mut());
  for (size_t k = 0; k < dirty.size(); ++k) mutator.write_child_page(dirty[k].first, dirty[k].second, sums[k]);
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
  // A noted page is a finished leaf with nothing left for the visitor
  // (bulk merges note a multimap leaf only when all its sets are inline).
  if (mem_->final_checksum(number)) return {};
  PageMut page = TRY(mem_->get_page_mut(number));
  TreeShape shape{key_width_, value_width_, nullptr};
  uint8_t kind = TRY(own_page_kind(page, shape));
  if (kind == LEAF) return visitor(page);
  const auto dirty = dirty_children(BranchAccessor(page, key_width_), *mem_);
  return base::side_by_side(
      dirty.size(), [&](size_t k) { return dirty_leaf_visitor_helper(dirty[k].second, visitor); }, 4);
}

}  // namespace zelk
