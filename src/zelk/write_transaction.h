// The single writer of a store. Every change lives in pages this
// transaction allocated and in its two table trees until commit writes a
// new commit slot; abort (or dropping it unfinished) forgets the staged
// roots and gives every page it allocated back. Table handles opened from
// it must end before commit or abort.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/error.h"
#include "zelk/multimap_table.h"
#include "zelk/savepoint.h"
#include "zelk/system_namespace.h"
#include "zelk/table.h"
#include "zelk/table_definition.h"
#include "zelk/table_namespace.h"
#include "zelk/transaction_tracker.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

enum class Durability : uint8_t { Immediate, None };

// Savepoints taken, restored or deleted by a transaction; always empty in
// this program, but abort and commit settle them all the same.
struct SavepointTransactionState {
  std::mutex mutex;
  std::vector<std::pair<uint64_t, TransactionId>> to_release;
  std::set<std::pair<uint64_t, TransactionId>> held;
  std::set<uint64_t> invalidated;
};

// The names of the store's own tables.
inline constexpr std::string_view kDataPagesUnreachable = "data_pages_unreachable";
inline constexpr std::string_view kDataPagesAllocated = "data_pages_allocated";
inline constexpr std::string_view kSystemPagesUnreachable = "system_pages_unreachable";
inline constexpr std::string_view kNextSavepointId = "next_savepoint_id";
inline constexpr std::string_view kPersistentSavepoints = "persistent_savepoints";

class WriteTransaction {
 public:
  WriteTransaction(std::shared_ptr<TransactionGuard> guard,
                   std::shared_ptr<TransactionTracker> tracker,
                   std::shared_ptr<TransactionalMemory> mem);
  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  // Unfinished: aborts (only the staged roots go when the store needs
  // recovery; its pages are then given back by the repair at the next open).
  ~WriteTransaction();

  template <StoredKey K, StoredValue V>
  base::Result<Table<K, V>, TableError> open_table(
      TableDefinition<K, V> definition,
      const std::source_location& where = std::source_location::current()) {
    TableNamespace& ns = *tables_;
    std::lock_guard lock(ns.mutex());
    auto [root, length] = TRY((ns.inner_open<K, V>(definition.name, TableKind::Normal, where)));
    ns.set_dirty();
    return Table<K, V>(definition.name, root, ns.freed_pages(), ns.allocated_pages(), mem_, ns,
                       guard_);
  }

  template <StoredKey K, StoredKey V>
  base::Result<MultimapTable<K, V>, TableError> open_multimap_table(
      MultimapTableDefinition<K, V> definition,
      const std::source_location& where = std::source_location::current()) {
    TableNamespace& ns = *tables_;
    std::lock_guard lock(ns.mutex());
    auto [root, length] =
        TRY((ns.inner_open<K, V>(definition.name, TableKind::Multimap, where)));
    ns.set_dirty();
    return MultimapTable<K, V>(definition.name, root, length, ns.freed_pages(),
                               ns.allocated_pages(), mem_, ns, guard_);
  }

  // True when deleted, false when no table of that name exists.
  template <StoredKey K, StoredValue V>
  base::Result<bool, TableError> delete_table(TableDefinition<K, V> definition) {
    return delete_named(definition.name, TableKind::Normal);
  }
  template <StoredKey K, StoredKey V>
  base::Result<bool, TableError> delete_multimap_table(MultimapTableDefinition<K, V> definition) {
    return delete_named(definition.name, TableKind::Multimap);
  }

  // Makes the transaction's state the last committed state, durably. The
  // transaction is finished afterwards (the writer slot is free again).
  StorageResult<void> commit();
  // Forgets every change; the transaction is finished afterwards.
  StorageResult<void> abort();

  // The savepoint reads of the database open.
  StorageResult<std::optional<uint64_t>> next_persistent_savepoint_id();
  StorageResult<std::vector<uint64_t>> list_persistent_savepoints();
  StorageResult<Savepoint> get_persistent_savepoint(uint64_t id);

  TransactionId transaction_id() const { return transaction_id_; }
  void set_quick_repair(bool on) { quick_repair_ = on; }
  void set_trim_policy(TrimPolicy policy) { trim_policy_ = policy; }
  void set_durability(Durability durability) { durability_ = durability; }

 private:
  friend class Database;

  base::Result<bool, TableError> delete_named(std::string_view name, TableKind kind);
  void abort_staged_roots();
  void release();
  StorageResult<void> inner_abort();

  // Commit steps (commit.cpp).
  StorageResult<void> commit_inner();
  StorageResult<void> store_page_list(std::string_view table, std::vector<PageNumber>& pages);
  StorageResult<void> store_allocated_pages(std::vector<PageNumber> pages);
  StorageResult<void> durable_commit(std::optional<BtreeHeader> data_root);
  // Frees the pages listed as unreachable by transactions before
  // `release_bound`; `early` when this runs as the transaction begins
  // rather than in its commit.
  StorageResult<void> process_freed_pages(TransactionId release_bound, bool early = false);
  // Run as the transaction begins: frees the pages the last commit stopped
  // using when it was durable and no reader still sees an older snapshot.
  StorageResult<void> release_pages_freed_before();
  StorageResult<void> store_system_freed_pages(TableTreeMut& system_tree,
                                               const std::shared_ptr<FreedPageList>& freed,
                                               uint64_t& chunk);
  StorageResult<void> save_allocator_state(TableTreeMut& system_tree);
  void settle_savepoints();
  // Ends a failed commit. Before the first system-table change the
  // transaction can still be rolled back; after it, the in-memory state no
  // longer matches the file and the store stays failed until reopened.
  StorageError fail_commit(StorageError error, bool rolled_back_possible);

  std::unique_ptr<TableNamespace> tables_;
  std::unique_ptr<SystemNamespace> system_tables_;
  std::unique_ptr<SavepointTransactionState> savepoints_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionGuard> guard_;
  TransactionId transaction_id_ = 0;
  bool completed_ = false;
  Durability durability_ = Durability::Immediate;
  bool two_phase_commit_ = false;
  bool quick_repair_ = false;
  TrimPolicy trim_policy_ = TrimPolicy::Halving;
};

}  // namespace zelk
