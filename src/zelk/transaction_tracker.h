// The one place that knows which transactions of an open store are alive:
// it hands out write-transaction ids one writer at a time, counts the live
// readers of every snapshot (so a commit can tell which freed pages nobody
// can see any more), and keeps the bookkeeping of savepoints and non-durable
// commits, which this program never creates but still carries through.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "zelk/error.h"

namespace zelk {

class TransactionalMemory;

using TransactionId = uint64_t;

class TransactionTracker {
 public:
  // The first write transaction gets `id_counter` + 1.
  explicit TransactionTracker(TransactionId id_counter);

  // Waits until no write transaction is live, then takes the writer slot.
  TransactionId start_write_transaction();
  void end_write_transaction(TransactionId id);

  // Counts one more reader of the last committed snapshot.
  StorageResult<TransactionId> register_read_transaction(const TransactionalMemory& mem);
  void deallocate_read_transaction(TransactionId id);
  std::optional<TransactionId> oldest_live_read_transaction() const;

  // Savepoints (id -> the snapshot each pins).
  std::optional<std::pair<uint64_t, TransactionId>> oldest_savepoint() const;
  bool any_savepoint_exists() const;
  void register_persistent_savepoint(uint64_t savepoint_id, TransactionId snapshot);
  void deallocate_savepoint(uint64_t savepoint_id, TransactionId snapshot);
  void invalidate_savepoints(const std::set<uint64_t>& savepoint_ids);
  void restore_savepoint_counter_state(uint64_t next_savepoint_id);

  // Non-durable commits and the durable snapshot each keeps alive.
  void register_non_durable_commit(TransactionId commit, TransactionId last_durable);
  void clear_pending_non_durable_commits();
  bool is_unprocessed_non_durable_commit(TransactionId id) const;
  void mark_unprocessed_non_durable_commit(TransactionId id);
  std::optional<TransactionId> oldest_unprocessed_non_durable_commit() const;
  std::optional<TransactionId> oldest_live_read_nondurable_transaction() const;

  // Whether a write transaction holds the slot (tests and diagnostics).
  std::optional<TransactionId> live_writer() const;
  // How many callers wait in start_write_transaction for the slot (tests and
  // diagnostics: a test of a race holds the slot until the other side waits).
  size_t waiting_writers() const;

 private:
  struct State {
    std::optional<TransactionId> writer;
    size_t waiting_writers = 0;
    TransactionId id_counter = 0;
    std::map<TransactionId, uint64_t> read_counts;
    std::map<uint64_t, TransactionId> valid_savepoints;
    uint64_t savepoint_counter = 0;
    std::unordered_map<TransactionId, TransactionId> non_durable_pins;
    std::set<TransactionId> unprocessed_non_durable;
  };

  void release_read_locked(TransactionId id);

  mutable std::mutex mutex_;
  std::condition_variable writer_free_;
  State state_;
};

// A transaction's registration with the tracker. Shared by the transaction
// and every tree, table, range and iterator made from it; the last release
// ends the registration (the writer slot, or one reader of the snapshot). A
// guard with neither id nor tracker (repair, verification) does nothing.
class TransactionGuard {
 public:
  TransactionGuard() = default;
  TransactionGuard(TransactionId id, std::shared_ptr<TransactionTracker> tracker, bool write)
      : id_(id), tracker_(std::move(tracker)), write_(write) {}
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard();

  std::optional<TransactionId> id() const { return id_; }
  bool is_write() const { return write_; }

 private:
  std::optional<TransactionId> id_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool write_ = false;
};

// A shared guard that registers nothing, for the trees of repair and checks.
std::shared_ptr<TransactionGuard> fake_transaction_guard();

}  // namespace zelk
