/*
 * Carries out the table changes of one write transaction. A lookup reads the record through a
 * fresh TableTree over the current root, then lets a staged root and length override it. The flush
 * settles the checksums of the changed tables before it writes their records, and the close then
 * finalises the table tree, whose pages hold those records. The freed-page list and the page
 * tracker are shared with the tree, each under its own mutex. A closing call must come before
 * destruction while the tracker holds pages.
 */
#include "zelk/table_tree_mut.h"

#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "zelk/multimap_pages.h"
#include "zelk/table_tree.h"
#include "zelk/tree_store/page_store/page_manager.h"
#include "base/side_by_side.h"

namespace zelk {

// The tree is initialised first and takes copies of the shared pointers; the members after it may
// then move from the parameters.
TableTreeMut::TableTreeMut(std::optional<BtreeHeader> root, TransactionGuardRef guard,
                           std::shared_ptr<TransactionalMemory> mem,
                           std::shared_ptr<FreedPageList> freed_pages,
                           std::shared_ptr<SharedPageTracker> allocated_pages)
    : tree_(root, guard, mem, freed_pages, allocated_pages),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)) {}

TableTreeMut::~TableTreeMut() {
  // During unwinding neither closing call may have run, and a panic from here would end the
  // process.
  if (std::uncaught_exceptions() > 0) return;
  std::lock_guard lock(allocated_pages_->mutex);
  const PageNumberSet* tracked = allocated_pages_->policy.tracked();
  if (tracked && !tracked->empty()) {
    base::panic("assertion failed: the page tracker still holds allocated pages");
  }
}

base::Result<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError>
TableTreeMut::get_or_create_table_untyped(std::string_view name,
                                          const InternalTableDefinition& fresh) {
  using Answer = std::pair<std::optional<BtreeHeader>, uint64_t>;
  // The view is built anew for each call because every insert or remove can change the root.
  TableTree view = TRY(TableTree::create(tree_.get_root(), CacheHint::CheckWriteBuffer, guard_, mem_));
  auto found = TRY(view.get_table_untyped(name, fresh.kind()));
  if (found) {
    TRY_VOID(found->check_match_types(fresh.kind(), name, fresh.private_key_type(),
                                      fresh.fixed_key_size(), fresh.private_value_type(),
                                      fresh.fixed_value_size()));
    // The stored record lags behind until the flush, so a table already closed in this transaction
    // must reopen from its staged root. With a stored length of 3 and a staged length of 5, the
    // answer is 5.
    if (!pending_table_updates_.empty()) {
      auto staged = pending_table_updates_.find(std::string(name));
      if (staged != pending_table_updates_.end()) {
        return Answer(staged->second.root, staged->second.length);
      }
    }
    return Answer(found->table_root(), found->table_length());
  }
  {
    auto previous = tree_.insert(name, fresh);
    if (!previous) return base::fail(TableError(std::move(previous).error()));
  }
  return Answer(std::nullopt, 0);
}

base::Result<std::optional<InternalTableDefinition>, TableError> TableTreeMut::get_table_untyped(
    std::string_view name, TableKind kind) const {
  TableTree view = TRY(TableTree::create(tree_.get_root(), CacheHint::CheckWriteBuffer, guard_, mem_));
  auto found = TRY(view.get_table_untyped(name, kind));
  if (found) {
    auto staged = pending_table_updates_.find(std::string(name));
    if (staged != pending_table_updates_.end()) {
      found->set_header(staged->second.root, staged->second.length);
    }
  }
  return found;
}

void TableTreeMut::stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root,
                                           uint64_t length) {
  // A later stage for the same name replaces the earlier one, so the flush sees just the last
  // state. An empty table has no root and is never dirty.
  bool dirty = root && mem_->uncommitted(root->root);
  pending_table_updates_.insert_or_assign(std::string(name), StagedRootUpdate{root, length, dirty});
}

StorageResult<std::optional<BtreeHeader>> TableTreeMut::finalize_table(
    const InternalTableDefinition& stored, const StagedRootUpdate& staged) {
  // A multimap's values can have sub-trees of their own, whose checksums must be settled along
  // with the main tree's.
  if (stored.kind() == TableKind::Multimap) {
    return finalize_tree_and_subtree_checksums(staged.root, stored.fixed_key_size(),
                                               stored.fixed_value_size(), mem_);
  }
  std::optional<BtreeHeader> root = staged.root;
  // Copy-on-write renews the path up to the root, so a root that is already committed has no
  // changed page beneath it and keeps its checksum.
  if (root && mem_->uncommitted(root->root)) {
    UntypedBtreeMut tree(root, stored.fixed_key_size(), stored.fixed_value_size(), mem_);
    root->checksum = TRY(tree.finalize_dirty_checksums_helper(root->root));
  }
  return root;
}

StorageResult<void> TableTreeMut::flush_table_root_updates() {
  // Taking the map out first leaves nothing staged on any return path. The local map must outlive
  // `changes`, which points at its names and updates.
  auto updates = std::move(pending_table_updates_);
  pending_table_updates_.clear();
  // The records of the tables whose roots changed.
  struct Change {
    const std::string* name;
    const StagedRootUpdate* staged;
    InternalTableDefinition record;
    std::optional<BtreeHeader> root;
  };
  std::vector<Change> changes;
  for (const auto& [name, staged] : updates) {
    auto read = [&]() -> StorageResult<InternalTableDefinition> {
      auto guard = TRY(tree_.get(name));
      // A table's record is written when it is created, before any handle
      // can stage for it.
      MAROLIN_ASSERT(guard.has_value());
      return guard->value();
    }();
    if (!read) return base::fail(std::move(read).error());
    // A table opened and closed without a change stages the root its record already has, and
    // rewriting that would only copy pages. A dirty root is kept in any case, since its checksum
    // is still to be computed.
    if (!staged.dirty && read->table_root() == staged.root) continue;
    changes.push_back(Change{&name, &staged, std::move(*read), std::nullopt});
  }
  // The tables' checksums are settled side by side: they are separate
  // trees, and after an import batch several of them each take a good part
  // of a second.
  TRY_VOID(base::side_by_side(changes.size(), [&](size_t k) -> StorageResult<void> {
    // Each task writes its own element and the vector no longer grows, so the results need no
    // lock. The shared table tree is left alone here: its reads come before and its inserts after.
    changes[k].root = TRY(finalize_table(changes[k].record, *changes[k].staged));
    return {};
  }));
  // The records are written one after another, and only once every table's checksums have
  // succeeded.
  for (Change& change : changes) {
    change.record.set_header(change.root, change.staged->length);
    TRY(tree_.insert(*change.name, change.record));
  }
  return {};
}

StorageResult<ClosedTableTree> TableTreeMut::flush_and_close() {
  auto flushed = flush_table_root_updates();
  // The order matters: writing the records changes pages of the table tree, so its own checksums
  // can be computed only afterwards. A failure is held back in `root` until the tracker is closed.
  StorageResult<std::optional<BtreeHeader>> root =
      flushed ? tree_.finalize_dirty_checksums()
              : StorageResult<std::optional<BtreeHeader>>(base::fail(std::move(flushed).error()));
  ClosedTableTree out;
  {
    std::lock_guard lock(allocated_pages_->mutex);
    PageNumberSet allocated = allocated_pages_->policy.close();
    // Returning only after the close keeps the destructor's check from panicking on top of the
    // error.
    if (!root) return base::fail(std::move(root).error());
    out.allocated_pages = std::move(allocated);
  }
  out.root = *root;
  {
    std::lock_guard lock(freed_pages_->mutex);
    out.freed_pages = std::move(freed_pages_->pages);
    freed_pages_->pages.clear();
  }
  return out;
}

void TableTreeMut::clear_root_updates_and_close() {
  pending_table_updates_.clear();
  std::lock_guard lock(allocated_pages_->mutex);
  allocated_pages_->policy.close();
}

base::Result<bool, TableError> TableTreeMut::delete_table(std::string_view name, TableKind kind) {
  // The record comes back with any staged root applied, so the walk below covers the table as it
  // is now, not as last flushed.
  auto found = TRY(get_table_untyped(name, kind));
  if (!found) return false;

  // Pages are gathered first and released after the walk, which still has to read them to find
  // their children.
  std::vector<PageNumber> pages;
  TRY_VOID(visit_table_pages(*found, mem_, CacheHint::CheckWriteBuffer,
                             [&](const std::vector<PageNumber>& path) -> StorageResult<void> {
                               pages.push_back(path.back());
                               return {};
                             }));
  {
    // Both locks end with this block, before the tree's own removal, which works with the same
    // list and tracker.
    std::lock_guard freed_lock(freed_pages_->mutex);
    std::lock_guard tracker_lock(allocated_pages_->mutex);
    for (PageNumber page : pages) {
      // A page from an earlier commit cannot be released here, as readers may still see it; it
      // goes on the freed list for the commit.
      if (!mem_->free_if_uncommitted(page, allocated_pages_->policy)) {
        freed_pages_->pages.push_back(page);
      }
    }
  }
  // A leftover staged root would make the next flush look for a record that is gone and fail its
  // assertion.
  pending_table_updates_.erase(std::string(name));
  {
    auto removed = tree_.remove(name);
    if (!removed) return base::fail(TableError(std::move(removed).error()));
  }
  return true;
}

// Leaves the content of an existing table unchanged: `fresh` replaces the record for a moment and
// the previous one is written straight back.
StorageResult<InternalTableDefinition> TableTreeMut::prepare_in_place_record(
    std::string_view name, const InternalTableDefinition& fresh) {
  // Writing the record (the previous one back, or the new empty one) moves
  // it into a leaf this transaction allocated, where the final record can
  // later be written in place.
  std::optional<InternalTableDefinition> previous;
  {
    auto guard = TRY(tree_.insert(name, fresh));
    // The old record is copied out while its guard lives; the block then ends the guard before the
    // tree is changed again.
    if (guard) previous = TRY(guard->value());
  }
  if (previous) TRY(tree_.insert(name, *previous));

  auto guard = TRY(tree_.get(name));
  MAROLIN_ASSERT(guard.has_value());
  InternalTableDefinition stored = TRY(guard->value());
  MAROLIN_ASSERT(stored.kind() == TableKind::Normal);
  return stored;
}

StorageResult<void> TableTreeMut::insert_new_record(std::string_view name,
                                                    const InternalTableDefinition& fresh) {
  {
    auto existing = TRY(tree_.get(name));
    // A record found here would be overwritten with an empty one, and its table's pages would be
    // lost from the tree.
    MAROLIN_ASSERT(!existing.has_value());
  }
  TRY(tree_.insert(name, fresh));
  return {};
}

// Relies on prepare_in_place_record or insert_new_record having run for this name, so that the
// record already sits in a leaf of this transaction.
StorageResult<void> TableTreeMut::overwrite_record(std::string_view name,
                                                   const InternalTableDefinition& record) {
  return tree_.insert_inplace(name, record);
}

}  // namespace zelk
