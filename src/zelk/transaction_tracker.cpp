/*
 * Keeps the books on live transactions under one mutex: a single writer slot, and a count of
 * holders for each snapshot. Readers, savepoints and non-durable commits all pin a snapshot
 * through the same counts, so the smallest key is the oldest snapshot still needed. Each
 * registration must be matched by its own release; for transactions, TransactionGuard does this in
 * its destructor.
 */
#include "zelk/transaction_tracker.h"

#include "base/panic.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

TransactionTracker::TransactionTracker(TransactionId id_counter) { state_.id_counter = id_counter; }

TransactionId TransactionTracker::start_write_transaction() {
  std::unique_lock lock(mutex_);
  if (state_.writer) {
    state_.waiting_writers += 1;
    // The condition is tested again after each wake-up, because a newcomer may have taken the slot
    // first.
    writer_free_.wait(lock, [&] { return !state_.writer.has_value(); });
    state_.waiting_writers -= 1;
  }
  // The id is drawn under the lock that claims the slot, so ids rise in the order writers start: a
  // counter of 7 gives 8, then 9.
  state_.id_counter += 1;
  state_.writer = state_.id_counter;
  return state_.id_counter;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
  {
    std::lock_guard lock(mutex_);
    MAROLIN_ASSERT(state_.writer == id);
    state_.writer.reset();
  }
  // One wake-up is enough, since only one waiter can take the slot.
  writer_free_.notify_one();
}

StorageResult<TransactionId> TransactionTracker::register_read_transaction(
    const TransactionalMemory& mem) {
  // The lock spans both reading the id and counting it. Otherwise a commit could ask for the
  // oldest reader in between and miss this one.
  std::lock_guard lock(mutex_);
  TransactionId id = TRY(mem.get_last_committed_transaction_id());
  state_.read_counts[id] += 1;
  return id;
}

// The caller must hold the mutex. An entry is erased at zero so that the first key stays a live
// one: with counts of 2 for id 5 and 1 for id 9, the oldest becomes 9 after two releases of 5.
void TransactionTracker::release_read_locked(TransactionId id) {
  auto it = state_.read_counts.find(id);
  MAROLIN_ASSERT(it != state_.read_counts.end());
  if (--it->second == 0) state_.read_counts.erase(it);
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
  std::lock_guard lock(mutex_);
  release_read_locked(id);
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const {
  std::lock_guard lock(mutex_);
  if (state_.read_counts.empty()) return std::nullopt;
  return state_.read_counts.begin()->first;
}

std::optional<std::pair<uint64_t, TransactionId>> TransactionTracker::oldest_savepoint() const {
  std::lock_guard lock(mutex_);
  if (state_.valid_savepoints.empty()) return std::nullopt;
  // The map is ordered by savepoint id, so this is the lowest id, with its snapshot.
  return *state_.valid_savepoints.begin();
}

bool TransactionTracker::any_savepoint_exists() const {
  std::lock_guard lock(mutex_);
  return !state_.valid_savepoints.empty();
}

void TransactionTracker::register_persistent_savepoint(uint64_t savepoint_id,
                                                       TransactionId snapshot) {
  std::lock_guard lock(mutex_);
  // The savepoint counts as a reader of its snapshot until deallocate_savepoint gives that count
  // back.
  state_.read_counts[snapshot] += 1;
  state_.valid_savepoints[savepoint_id] = snapshot;
}

void TransactionTracker::deallocate_savepoint(uint64_t savepoint_id, TransactionId snapshot) {
  {
    std::lock_guard lock(mutex_);
    state_.valid_savepoints.erase(savepoint_id);
  }
  // Called outside the block because it locks the same non-recursive mutex.
  deallocate_read_transaction(snapshot);
}

void TransactionTracker::invalidate_savepoints(const std::set<uint64_t>& savepoint_ids) {
  std::lock_guard lock(mutex_);
  // Only the validity ends here; the snapshots stay pinned until each savepoint is deallocated.
  // Unknown ids are ignored.
  for (uint64_t id : savepoint_ids) state_.valid_savepoints.erase(id);
}

void TransactionTracker::restore_savepoint_counter_state(uint64_t next_savepoint_id) {
  std::lock_guard lock(mutex_);
  if (!state_.valid_savepoints.empty())
    base::panic("assertion failed: state.valid_savepoints.is_empty()");
  state_.savepoint_counter = next_savepoint_id;
}

void TransactionTracker::register_non_durable_commit(TransactionId commit,
                                                     TransactionId last_durable) {
  std::lock_guard lock(mutex_);
  // The pin is on the last durable snapshot, not on the new commit. Two commits over the same one
  // add two counts.
  state_.read_counts[last_durable] += 1;
  state_.non_durable_pins[commit] = last_durable;
  state_.unprocessed_non_durable.insert(commit);
}

void TransactionTracker::clear_pending_non_durable_commits() {
  std::lock_guard lock(mutex_);
  // Gives back one count per pin. The unprocessed set is kept, as its entries are taken out one by
  // one.
  for (const auto& [commit, durable] : state_.non_durable_pins) release_read_locked(durable);
  state_.non_durable_pins.clear();
}

bool TransactionTracker::is_unprocessed_non_durable_commit(TransactionId id) const {
  std::lock_guard lock(mutex_);
  return state_.unprocessed_non_durable.contains(id);
}

void TransactionTracker::mark_unprocessed_non_durable_commit(TransactionId id) {
  std::lock_guard lock(mutex_);
  // Marking means taking the id out of the unprocessed set; an id not in it changes nothing.
  state_.unprocessed_non_durable.erase(id);
}

std::optional<TransactionId> TransactionTracker::oldest_unprocessed_non_durable_commit() const {
  std::lock_guard lock(mutex_);
  if (state_.unprocessed_non_durable.empty()) return std::nullopt;
  return *state_.unprocessed_non_durable.begin();
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_nondurable_transaction() const {
  std::lock_guard lock(mutex_);
  // The counts are in id order, so the first match is the oldest.
  for (const auto& [id, count] : state_.read_counts)
    if (state_.non_durable_pins.contains(id)) return id;
  return std::nullopt;
}

std::optional<TransactionId> TransactionTracker::live_writer() const {
  std::lock_guard lock(mutex_);
  return state_.writer;
}

size_t TransactionTracker::waiting_writers() const {
  std::lock_guard lock(mutex_);
  return state_.waiting_writers;
}

TransactionGuard::~TransactionGuard() {
  // A default-made guard has registered nothing, so there is nothing to end.
  if (!id_ || !tracker_) return;
  if (write_) {
    tracker_->end_write_transaction(*id_);
  } else {
    tracker_->deallocate_read_transaction(*id_);
  }
}

std::shared_ptr<TransactionGuard> fake_transaction_guard() {
  return std::make_shared<TransactionGuard>();
}

}  // namespace zelk
