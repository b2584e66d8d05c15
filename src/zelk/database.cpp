#include "zelk/database.h"

#include <cerrno>
#include <exception>

#include "zelk/allocator_state.h"
#include "zelk/builder.h"
#include "zelk/table_tree.h"
#include "zelk/tree_store/checksum.h"

namespace zelk {

StorageResult<bool> Database::try_load_allocator_state(
    const std::shared_ptr<TransactionalMemory>& mem) {
  // Only the closing commit saves the state, and it always uses two-phase
  // commit; any later commit deletes it.
  if (!mem->used_two_phase_commit()) return false;
  auto guard = fake_transaction_guard();
  auto tree = TableTree::create(mem->get_system_root(), CacheHint::CheckWriteBuffer, guard, mem);
  if (!tree) {
    // A damaged system tree is the full repair's business: it verifies
    // every checksum and falls back to the other commit slot where allowed.
    if (tree.error().is(StorageError::Kind::Corrupted)) return false;
    return base::fail(std::move(tree).error());
  }
  auto found = tree->get_table<AllocatorStateKey, Bytes>(kAllocatorStateTable, TableKind::Normal);
  if (!found) {
    if (found.error().is(TableError::Kind::Storage) &&
        !found.error().storage().is(StorageError::Kind::Corrupted))
      return base::fail(found.error().storage());
    // A record that does not decode or has other types is not a usable
    // state; the full repair rebuilds the allocators instead.
    return false;
  }
  if (!*found) return false;
  // The records are only trusted when their pages are intact: a state that
  // decodes but lost a bit would hand out pages still in use.
  RawBtree raw{(*found)->table_root(), Value<AllocatorStateKey>::byte_width, std::nullopt,
               [&](PageNumber page) { return mem->get_page(page, CacheHint::CheckWriteBuffer); }};
  auto intact = raw.verify_checksum();
  if (!intact) {
    if (intact.error().is(StorageError::Kind::Corrupted)) return false;
    return base::fail(std::move(intact).error());
  }
  if (!*intact) return false;
  auto state = AllocatorStateTree::create((*found)->table_root(), CacheHint::CheckWriteBuffer,
                                          guard, mem);
  if (!state) {
    if (state.error().is(StorageError::Kind::Corrupted)) return false;
    return base::fail(std::move(state).error());
  }
  auto usable = [&]() -> StorageResult<bool> {
    if (!TRY(is_valid_allocator_state(*mem, *state))) return false;
    return load_allocator_state(*mem, *state);
  }();
  if (!usable && usable.error().is(StorageError::Kind::Corrupted)) return false;
  return usable;
}

base::Result<std::unique_ptr<Database>, DatabaseError> Database::open(
    std::unique_ptr<StorageBackend> backend, uint32_t page_size,
    std::optional<uint64_t> region_size, uint64_t cache_budget,
    const RepairCallback& repair_callback, bool allow_initialize) {
  std::shared_ptr<TransactionalMemory> mem = TRY(TransactionalMemory::create(
      std::move(backend), allow_initialize, page_size, region_size, cache_budget));

  if (!TRY(try_load_allocator_state(mem))) {
    RepairSession session;
    repair_callback(session);
    if (session.aborted) return base::fail(DatabaseError::repair_aborted());
    auto [data_root, system_root] = TRY(do_repair(mem, repair_callback));
    uint64_t last = TRY(mem->get_last_committed_transaction_id());
    TRY_VOID(mem->commit(data_root, system_root, last + 1, true, TrimPolicy::Off));
  }

  TRY_VOID(mem->begin_writable());
  uint64_t last = TRY(mem->get_last_committed_transaction_id());
  auto tracker = std::make_shared<TransactionTracker>(last + 1);

  {
    // Savepoints stored in the file pin their snapshots from the start.
    TransactionId id = tracker->start_write_transaction();
    WriteTransaction txn(std::make_shared<TransactionGuard>(id, tracker, true), tracker, mem);
    if (auto next = TRY(txn.next_persistent_savepoint_id()))
      tracker->restore_savepoint_counter_state(*next);
    for (uint64_t savepoint_id : TRY(txn.list_persistent_savepoints())) {
      Savepoint savepoint = TRY(txn.get_persistent_savepoint(savepoint_id));
      tracker->register_persistent_savepoint(savepoint.id(), savepoint.transaction_id());
    }
    TRY_VOID(txn.abort());
  }
  return std::unique_ptr<Database>(new Database(std::move(mem), std::move(tracker)));
}

base::Result<std::unique_ptr<Database>, DatabaseError> Database::open_read_only(
    std::unique_ptr<StorageBackend> backend, uint32_t page_size, uint64_t cache_budget) {
  std::shared_ptr<TransactionalMemory> mem = TRY(TransactionalMemory::create(
      std::move(backend), false, page_size, std::nullopt, cache_budget, FileAccess::ReadOnly));
  // The open that repairs trusts the current commit without a look at its
  // pages only when the closing commit's allocator state is there and
  // valid; otherwise it verifies the commit first and may fall back to the
  // other slot. The same choice here, made in memory: the state loaded is
  // never used, since nothing is allocated.
  if (!TRY(try_load_allocator_state(mem))) TRY_VOID(choose_intact_commit(mem, [](RepairSession&) {}));
  uint64_t last = TRY(mem->get_last_committed_transaction_id());
  // No savepoint needs restoring: savepoints only hold back a writer.
  auto tracker = std::make_shared<TransactionTracker>(last + 1);
  return std::unique_ptr<Database>(new Database(std::move(mem), std::move(tracker), true));
}

base::Result<ReadTransaction, TransactionError> Database::begin_read() const {
  auto id = tracker_->register_read_transaction(*mem_);
  if (!id) return base::fail(TransactionError(std::move(id).error()));
  auto guard = std::make_shared<TransactionGuard>(*id, tracker_, false);
  return ReadTransaction::create(mem_, std::move(guard), read_only_);
}

base::Result<WriteTransaction, TransactionError> Database::begin_write() const {
  if (read_only_)
    return base::fail(TransactionError(StorageError::io(EROFS, "the database is open for reading only")));
  // After a failed commit or sync the allocators may not describe the file
  // any more: nothing is written until a reopen has repaired it.
  auto failed = [&] { return mem_->storage().failed() || mem_->needs_recovery(); };
  if (failed()) return base::fail(TransactionError(StorageError::previous_io()));
  TransactionId id = tracker_->start_write_transaction();
  auto guard = std::make_shared<TransactionGuard>(id, tracker_, true);
  if (failed()) return base::fail(TransactionError(StorageError::previous_io()));
  WriteTransaction txn(std::move(guard), tracker_, mem_);
  if (auto released = txn.release_pages_freed_before(); !released) {
    (void)txn.abort();
    return base::fail(TransactionError(std::move(released).error()));
  }
  return txn;
}

Database::~Database() {
  bool unwinding = std::uncaught_exceptions() > 0;
  if (!read_only_ && !unwinding && !mem_->storage().failed() && !mem_->needs_recovery()) {
    TransactionId id = tracker_->start_write_transaction();
    WriteTransaction txn(std::make_shared<TransactionGuard>(id, tracker_, true), tracker_, mem_);
    txn.trim_policy_ = TrimPolicy::Full;
    txn.quick_repair_ = true;
    txn.completed_ = true;
    (void)txn.commit_inner();
  }
  (void)mem_->close();
}

}  // namespace zelk
