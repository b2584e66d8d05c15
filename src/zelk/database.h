// One open store file. Opening decides, from what the last commit left in
// the file, whether the allocator state saved by a clean close can be loaded
// at once or the whole file must be walked to rebuild it (with progress
// reported to the repair callback, which may abort). Read transactions never
// wait; write transactions run one at a time. Dropping the database runs one
// last commit that saves the allocator state, then closes the file.
//
// A database opened for reading only never writes its file, from the open
// to the close: it reads the commit that the repairing open would start
// from (a file that was not closed cleanly as its last good commit left it,
// chosen by the commit-slot rules and, unless the saved allocator state
// vouches for it, by verifying its checksums), and nothing else: no repair,
// no allocator state, no closing commit. Its write transactions are refused.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zelk/error.h"
#include "zelk/read_transaction.h"
#include "zelk/transaction_tracker.h"
#include "zelk/tree_store/page_store/backend.h"
#include "zelk/tree_store/page_store/page_manager.h"
#include "zelk/write_transaction.h"

namespace zelk {

// What the repair callback sees: how far the repair has come (0.0 to 1.0)
// and a flag it sets to ask the repair to stop.
struct RepairSession {
  double progress = 0.0;
  bool aborted = false;
};

using RepairCallback = std::function<void(RepairSession&)>;

// Anything transactions can be read from.
class ReadableDatabase {
 public:
  virtual base::Result<ReadTransaction, TransactionError> begin_read() const = 0;

 protected:
  ~ReadableDatabase() = default;
};

class Builder;

class Database final : public ReadableDatabase {
 public:
  static Builder builder();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  base::Result<ReadTransaction, TransactionError> begin_read() const override;
  // Waits while another write transaction is live.
  base::Result<WriteTransaction, TransactionError> begin_write() const;

  // The page store and tracker (tools and tests).
  const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

  // Opens the store over `backend` (the body of the Builder's opens); an
  // empty backend becomes a new store only with `allow_initialize`.
  static base::Result<std::unique_ptr<Database>, DatabaseError> open(
      std::unique_ptr<StorageBackend> backend, uint32_t page_size,
      std::optional<uint64_t> region_size, uint64_t cache_budget,
      const RepairCallback& repair_callback, bool allow_initialize = true);

  // Opens the store over `backend` for reading only (the body of
  // Builder::open_read_only). An empty backend is not a store; a commit
  // that cannot be trusted fails the open as the repair would fail it
  // ("Primary is corrupted despite 2-phase commit", ...).
  static base::Result<std::unique_ptr<Database>, DatabaseError> open_read_only(
      std::unique_ptr<StorageBackend> backend, uint32_t page_size, uint64_t cache_budget);

  // The full repair and its parts.
  static base::Result<std::pair<std::optional<BtreeHeader>, std::optional<BtreeHeader>>,
                      DatabaseError>
  do_repair(const std::shared_ptr<TransactionalMemory>& mem, const RepairCallback& callback);
  static StorageResult<bool> verify_primary_checksums(const std::shared_ptr<TransactionalMemory>& mem);
  // The repair's first step alone: verifies the current commit and, when it
  // fails and the slot rules allow it, falls back to the other slot (in
  // memory only; `callback` sees 0.3 before the fall-back). Writes nothing.
  static base::Result<void, DatabaseError> choose_intact_commit(
      const std::shared_ptr<TransactionalMemory>& mem, const RepairCallback& callback);
  static StorageResult<void> visit_freed_tree(std::optional<BtreeHeader> system_root,
                                              std::string_view table_name,
                                              const std::shared_ptr<TransactionalMemory>& mem,
                                              const std::function<StorageResult<void>(PageNumber)>& visitor);

 private:
  Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker,
           bool read_only = false)
      : mem_(std::move(mem)), tracker_(std::move(tracker)), read_only_(read_only) {}

  // Loads the saved allocator state when it is there and valid; false means
  // a full repair must run.
  static StorageResult<bool> try_load_allocator_state(
      const std::shared_ptr<TransactionalMemory>& mem);

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool read_only_;
};

}  // namespace zelk
