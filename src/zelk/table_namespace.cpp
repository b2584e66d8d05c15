/*
 * Keeps the state of a write transaction's named tables: which are open, the table tree their
 * roots are staged in, and the first failure that must stop the commit. A table handle that ends
 * reports back through table_change_failed, if a change broke off, and then close_table. Both of
 * these take the mutex themselves; inner_delete and note_tree_failure do not.
 */
#include "zelk/table_namespace.h"

#include "base/panic.h"

namespace zelk {

namespace {

std::shared_ptr<SharedPageTracker> recording_tracker() {
  auto tracker = std::make_shared<SharedPageTracker>();
  tracker->policy = PageTrackerPolicy::track();
  return tracker;
}

}  // namespace

// The table tree shares the freed-page list and the page tracker with this object, and the tracker
// starts out recording.
TableNamespace::TableNamespace(std::optional<BtreeHeader> data_root,
                               std::shared_ptr<TransactionGuard> guard,
                               std::shared_ptr<TransactionalMemory> mem,
                               std::shared_ptr<TransactionTracker> tracker)
    : freed_pages_(std::make_shared<FreedPageList>()),
      allocated_pages_(recording_tracker()),
      table_tree_(data_root, std::move(guard), std::move(mem), freed_pages_, allocated_pages_),
      tracker_(std::move(tracker)) {}

// While any savepoint exists the tracker keeps recording; otherwise its policy switches to ignore,
// under the tracker's own mutex.
void TableNamespace::set_dirty() {
  if (tracker_->any_savepoint_exists()) return;
  std::lock_guard lock(allocated_pages_->mutex);
  allocated_pages_->policy = PageTrackerPolicy::ignore();
}

base::Result<bool, TableError> TableNamespace::inner_delete(std::string_view name,
                                                           TableKind kind) {
  // An open table cannot be deleted, since its handle would later stage a root under a name that
  // is gone.
  if (auto open = open_tables_.find(std::string(name)); open != open_tables_.end())
    return base::fail(TableError::table_already_open(std::string(name), open->second));
  auto deleted = table_tree_.delete_table(name, kind);
  if (!deleted) note_tree_failure(deleted.error());
  return deleted;
}

void TableNamespace::close_table(std::string_view name, std::optional<BtreeHeader> root,
                                 uint64_t length) {
  std::lock_guard lock(mutex_);
  auto it = open_tables_.find(std::string(name));
  // Each close needs a matching open, so closing the same name twice panics.
  if (it == open_tables_.end()) base::panic("assertion failed: table was not open: " + std::string(name));
  open_tables_.erase(it);
  table_tree_.stage_update_table_root(name, root, length);
}

// The root is still staged by the close that follows; the failure kept here is what marks the
// transaction. Later failures do not replace the first.
void TableNamespace::table_change_failed(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!failed_change_)
    failed_change_ = StorageError::corrupted("a change of table '" + std::string(name) +
                                             "' failed part-way; the transaction cannot commit");
}

void TableNamespace::note_tree_failure(const TableError& error) {
  // Kind and type mismatches are refusals that change nothing; a storage
  // error may have left the table tree half changed.
  if (error.is(TableError::Kind::Storage) && !failed_change_) failed_change_ = error.storage();
}

}  // namespace zelk
