/*
 * Starts a write transaction on the current data and system roots, deletes its tables, reads the
 * persistent savepoint records and undoes the transaction when it is aborted or dropped. An abort
 * clears the staged roots, hands held savepoints back to the tracker and then rolls back the page
 * writes. The namespaces share the transaction's guard, so they have to go before the writer slot
 * can be free. After release() the table and savepoint methods must not be called, since the
 * namespaces they use are gone.
 */
#include "zelk/write_transaction.h"

#include <exception>

#include "base/panic.h"
#include "zelk/tree_store/btree_iters.h"

namespace zelk {

WriteTransaction::WriteTransaction(std::shared_ptr<TransactionGuard> guard,
                                   std::shared_ptr<TransactionTracker> tracker,
                                   std::shared_ptr<TransactionalMemory> mem)
    : tracker_(std::move(tracker)), mem_(std::move(mem)), guard_(std::move(guard)) {
  // The parameters were moved from in the initializer list, so the body has to use the members.
  if (!guard_->id()) base::panic("assertion failed: a write transaction needs a transaction id");
  transaction_id_ = *guard_->id();
  tables_ = std::make_unique<TableNamespace>(mem_->get_data_root(), guard_, mem_, tracker_);
  system_tables_ = std::make_unique<SystemNamespace>(mem_->get_system_root(), guard_, mem_);
  savepoints_ = std::make_unique<SavepointTransactionState>();
}

WriteTransaction::~WriteTransaction() {
  // A moved-from or released transaction has no tables_ and nothing left to undo.
  if (!tables_ || completed_) return;
  // While an exception unwinds the stack the full abort is left out. Otherwise its error is
  // dropped, as a destructor cannot return it; a caller who needs it calls abort().
  bool unwinding = std::uncaught_exceptions() > 0;
  if (mem_->needs_recovery()) {
    abort_staged_roots();
  } else if (!unwinding) {
    (void)inner_abort();
  }
}

base::Result<bool, TableError> WriteTransaction::delete_named(std::string_view name,
                                                             TableKind kind) {
  std::string copy(name);
  TableNamespace& ns = *tables_;
  std::lock_guard lock(ns.mutex());
  // Set before the delete is tried, so the namespace is dirty even when no such table exists and
  // the result is false.
  ns.set_dirty();
  return ns.inner_delete(copy, kind);
}

void WriteTransaction::abort_staged_roots() {
  // The lock ends with this method, so inner_abort() does not hold it while it takes the savepoint
  // mutex.
  std::lock_guard lock(tables_->mutex());
  tables_->table_tree().clear_root_updates_and_close();
}

StorageResult<void> WriteTransaction::inner_abort() {
  abort_staged_roots();
  {
    std::lock_guard lock(savepoints_->mutex);
    // Runs ahead of the recovery check, so the tracker gets its savepoints back even when the
    // rollback is refused.
    for (const auto& [savepoint, snapshot] : savepoints_->held)
      tracker_->deallocate_savepoint(savepoint, snapshot);
    savepoints_->held.clear();
    savepoints_->to_release.clear();
    savepoints_->invalidated.clear();
  }
  // After a failed growth or commit the allocators no longer describe the
  // file; the next open repairs it, so nothing may be given back now.
  if (mem_->needs_recovery()) return base::fail(StorageError::previous_io());
  return mem_->rollback_uncommitted_writes();
}

StorageResult<void> WriteTransaction::abort() {
  MAROLIN_ASSERT(tables_ != nullptr);
  // Set first, so the destructor does not abort again. The result is kept until release() has run,
  // which ends the transaction on failure too.
  completed_ = true;
  auto result = inner_abort();
  release();
  return result;
}

void WriteTransaction::release() {
  // The trees hold shares of the guard; with them gone the writer slot is
  // free for the next transaction.
  tables_.reset();
  system_tables_.reset();
  savepoints_.reset();
  guard_.reset();
}

StorageResult<std::optional<uint64_t>> WriteTransaction::next_persistent_savepoint_id() {
  std::lock_guard lock(system_tables_->mutex());
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  auto table = TRY((SystemTable<Unit, SavepointId>::open(*system_tables_, kNextSavepointId)));
  auto found = TRY(table.tree().get(Unit{}));
  // A missing row is a normal answer, given as an empty optional and not as an error.
  if (!found) return std::optional<uint64_t>();
  SavepointId id = TRY(found->value());
  return std::optional<uint64_t>(id.id);
}

StorageResult<std::vector<uint64_t>> WriteTransaction::list_persistent_savepoints() {
  std::lock_guard lock(system_tables_->mutex());
  auto table = TRY((SystemTable<SavepointId, SerializedSavepoint>::open(*system_tables_,
                                                                       kPersistentSavepoints)));
  auto iter = TRY(table.tree().range(RangeBounds::all()));
  std::vector<uint64_t> ids;
  while (true) {
    auto entry = TRY(iter.next());
    if (!entry) break;
    // Only the key is decoded, so a listed id may still have a record that
    // get_persistent_savepoint() fails to read. One bad key fails the whole call.
    SavepointId id = TRY(Value<SavepointId>::from_bytes(entry->key()));
    ids.push_back(id.id);
  }
  return ids;
}

StorageResult<Savepoint> WriteTransaction::get_persistent_savepoint(uint64_t id) {
  std::lock_guard lock(system_tables_->mutex());
  auto table = TRY((SystemTable<SavepointId, SerializedSavepoint>::open(*system_tables_,
                                                                       kPersistentSavepoints)));
  auto found = TRY(table.tree().get(SavepointId{id}));
  // Unlike the next-id lookup, an id without a record is an error here.
  if (!found)
    return base::fail(StorageError::corrupted("Savepoint is invalid or cannot be created."));
  SerializedSavepoint record = TRY(found->value());
  return record.to_savepoint(tracker_);
}

}  // namespace zelk
