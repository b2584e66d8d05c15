// The commit of a write transaction: settle the accounts of the pages the
// transaction stopped using or that earlier commits left for later, write
// the system tables last, and let the page store write and sync the new
// commit slot.
#include <algorithm>
#include <mutex>

#include "base/le.h"
#include "base/panic.h"
#include "zelk/allocator_state.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/write_transaction.h"

namespace zelk {

namespace {

// Page numbers per page-list record, and the reserved value lengths.
constexpr size_t kDataListCapacity = 400;
constexpr size_t kSystemListCapacity = 200;

size_t list_bytes(size_t capacity) { return 2 + 8 * capacity; }

using PageListTree = BtreeMut<TransactionIdWithPagination, PageList>;

// Writes the last up to `capacity` pages of `pages` (in list order) into a
// reserved record under (transaction, chunk) and takes them off the list.
StorageResult<void> write_page_list_record(PageListTree& tree, TransactionId transaction,
                                           uint64_t chunk, size_t capacity,
                                           std::vector<PageNumber>& pages) {
  auto guard = TRY(tree.insert_reserve(TransactionIdWithPagination{transaction, chunk},
                                       list_bytes(capacity)));
  std::span<uint8_t> bytes = guard.bytes();
  MAROLIN_ASSERT(bytes.size() == list_bytes(capacity));
  std::fill(bytes.begin(), bytes.end(), uint8_t(0));
  size_t n = std::min(pages.size(), capacity);
  size_t start = pages.size() - n;
  for (size_t i = 0; i < n; ++i)
    base::store_le<uint64_t>(bytes.data() + 2 + 8 * i, pages[start + i].to_u64());
  base::store_le<uint16_t>(bytes.data(), uint16_t(n));
  pages.resize(start);
  return {};
}

RangeBounds keys_below(TransactionId transaction) {
  return RangeBounds::below(
      Value<TransactionIdWithPagination>::as_bytes(TransactionIdWithPagination{transaction, 0}));
}

}  // namespace

StorageResult<void> WriteTransaction::commit() {
  MAROLIN_ASSERT(tables_ != nullptr);
  completed_ = true;
  auto result = commit_inner();
  release();
  return result;
}

StorageError WriteTransaction::fail_commit(StorageError error, bool rollback_possible) {
  if (rollback_possible && !mem_->needs_recovery()) {
    (void)mem_->rollback_uncommitted_writes();
    return error;
  }
  // Pages of earlier commits may already be back in the allocators while
  // the file still lists them: no further write may happen before a reopen
  // rebuilds the allocators.
  mem_->storage().set_failed(error);
  return error;
}

StorageResult<void> WriteTransaction::commit_inner() {
  if (mem_->needs_recovery() || mem_->storage().failed()) {
    abort_staged_roots();
    return base::fail(StorageError::previous_io());
  }
  {
    std::optional<StorageError> refused;
    {
      std::lock_guard lock(tables_->mutex());
      if (tables_->has_open_tables())
        base::panic("assertion failed: every table must be closed before commit");
      if (tables_->failed_change()) {
        refused = *tables_->failed_change();
      } else if (tables_->table_tree().tree().change_failed()) {
        refused = StorageError::corrupted("a change of the table tree failed part-way");
      }
    }
    if (refused) {
      // A tree whose change failed may reach pages already given back:
      // it must never be committed. Everything it did is rolled back.
      (void)inner_abort();
      return base::fail(std::move(*refused));
    }
  }

  if (quick_repair_) two_phase_commit_ = true;

  ClosedTableTree closed;
  {
    std::lock_guard lock(tables_->mutex());
    auto flushed = tables_->table_tree().flush_and_close();
    if (!flushed) return base::fail(fail_commit(std::move(flushed).error(), true));
    closed = std::move(*flushed);
  }

  {
    std::lock_guard lock(system_tables_->mutex());
    auto stored = store_page_list(kDataPagesUnreachable, closed.freed_pages);
    if (!stored) return base::fail(fail_commit(std::move(stored).error(), true));
  }

  std::vector<PageNumber> allocated(closed.allocated_pages.begin(), closed.allocated_pages.end());
  if (auto stored = store_allocated_pages(std::move(allocated)); !stored)
    return base::fail(fail_commit(std::move(stored).error(), true));

  if (auto done = durable_commit(closed.root); !done)
    return base::fail(fail_commit(std::move(done).error(), false));

  settle_savepoints();

  {
    std::lock_guard lock(system_tables_->mutex());
    auto freed = system_tables_->system_freed_pages();
    std::lock_guard freed_lock(freed->mutex);
    MAROLIN_ASSERT(freed->pages.empty());
  }
  {
    std::lock_guard lock(tables_->mutex());
    std::lock_guard freed_lock(tables_->freed_pages()->mutex);
    MAROLIN_ASSERT(tables_->freed_pages()->pages.empty());
  }
  return {};
}

StorageResult<void> WriteTransaction::store_page_list(std::string_view name,
                                                      std::vector<PageNumber>& pages) {
  auto table = TRY((SystemTable<TransactionIdWithPagination, PageList>::open(*system_tables_, name)));
  uint64_t chunk = 0;
  while (!pages.empty()) {
    TRY_VOID(write_page_list_record(table.tree(), transaction_id_, chunk, kDataListCapacity, pages));
    ++chunk;
  }
  return {};
}

StorageResult<void> WriteTransaction::store_allocated_pages(std::vector<PageNumber> pages) {
  std::lock_guard lock(system_tables_->mutex());
  auto table = TRY((SystemTable<TransactionIdWithPagination, PageList>::open(*system_tables_,
                                                                            kDataPagesAllocated)));
  uint64_t chunk = 0;
  while (!pages.empty()) {
    TRY_VOID(write_page_list_record(table.tree(), transaction_id_, chunk, kDataListCapacity, pages));
    ++chunk;
  }
  // Only savepoints need these records; without one every record goes.
  TransactionId keep_from = UINT64_MAX;
  if (auto oldest = tracker_->oldest_savepoint()) keep_from = oldest->second;
  auto drain = TRY(table.tree().extract_from_if(keys_below(keep_from)));
  while (TRY(drain.next())) {
  }
  return {};
}

StorageResult<void> WriteTransaction::release_pages_freed_before() {
  // Pages the last commit stopped using belong to the snapshot before it.
  // Once that commit is durable, no recovery goes back to that snapshot,
  // so they may take this transaction's new pages: otherwise a transaction
  // that rewrites most of a large table (an import batch's random keys)
  // finds none of the space the last one gave up and grows the file by
  // the whole rewrite every time. After a non-durable commit the durable
  // snapshot may still need them.
  if (TRY(mem_->get_last_committed_transaction_id()) != TRY(mem_->get_last_durable_transaction_id()))
    return {};
  auto oldest_reader = tracker_->oldest_live_read_transaction();
  TransactionId release_bound = oldest_reader ? *oldest_reader + 1 : transaction_id_;
  release_bound = std::min(release_bound, transaction_id_);
  return process_freed_pages(release_bound, true);
}

StorageResult<void> WriteTransaction::process_freed_pages(TransactionId release_bound, bool early) {
  std::lock_guard lock(system_tables_->mutex());
  for (std::string_view name : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    auto table =
        TRY((SystemTable<TransactionIdWithPagination, PageList>::open(*system_tables_, name)));
    auto drain = TRY(table.tree().extract_from_if(keys_below(release_bound)));
    PageTrackerPolicy untracked = PageTrackerPolicy::ignore();
    while (true) {
      auto entry = TRY(drain.next());
      if (!entry) break;
      PageList list = TRY(Value<PageList>::from_bytes(entry->value()));
      for (PageNumber page : list.pages) {
        // Freed before the commit, a page must come back into use if this
        // transaction rolls back: the records listing it stay then.
        if (early) mem_->free_before_commit(page);
        else mem_->free(page, untracked);
      }
    }
  }
  return {};
}

StorageResult<void> WriteTransaction::durable_commit(std::optional<BtreeHeader> data_root) {
  // No reader that starts from now on can see a snapshot older than the
  // last commit, so the bound read here only errs on the safe side.
  auto oldest_reader = tracker_->oldest_live_read_transaction();
  TransactionId release_bound = oldest_reader ? *oldest_reader + 1 : transaction_id_;
  release_bound = std::min(release_bound, transaction_id_);
  TRY_VOID(process_freed_pages(release_bound));

  std::lock_guard lock(system_tables_->mutex());
  auto system_freed = system_tables_->system_freed_pages();
  TableTreeMut& system_tree = system_tables_->table_tree();
  TRY_VOID(system_tree.flush_table_root_updates());

  auto deleted = system_tree.delete_table(kAllocatorStateTable, TableKind::Normal);
  if (!deleted)
    return base::fail(std::move(deleted).error().into_storage_error_or_corrupted(
        "Unexpected TableError"));

  if (quick_repair_) TRY_VOID(save_allocator_state(system_tree));

  auto system_root = TRY(system_tree.tree().finalize_dirty_checksums());
  TRY_VOID(mem_->commit(data_root, system_root, transaction_id_, two_phase_commit_, trim_policy_));
  tracker_->clear_pending_non_durable_commits();

  std::vector<PageNumber> pages;
  {
    std::lock_guard freed_lock(system_freed->mutex);
    pages = std::move(system_freed->pages);
    system_freed->pages.clear();
  }
  PageTrackerPolicy untracked = PageTrackerPolicy::ignore();
  for (PageNumber page : pages) mem_->free(page, untracked);
  return {};
}

StorageResult<void> WriteTransaction::store_system_freed_pages(
    TableTreeMut& system_tree, const std::shared_ptr<FreedPageList>& freed, uint64_t& chunk) {
  return system_tree.open_table_and_flush_table_root<TransactionIdWithPagination, PageList>(
      kSystemPagesUnreachable, [&](PageListTree& table) -> StorageResult<void> {
        while (true) {
          {
            std::lock_guard lock(freed->mutex);
            if (freed->pages.empty()) return {};
          }
          // Reserving the record may itself release pages of the table; they
          // join the list and go into a later record.
          auto guard = TRY(table.insert_reserve(TransactionIdWithPagination{transaction_id_, chunk},
                                                list_bytes(kSystemListCapacity)));
          std::span<uint8_t> bytes = guard.bytes();
          std::fill(bytes.begin(), bytes.end(), uint8_t(0));
          std::lock_guard lock(freed->mutex);
          size_t n = std::min(freed->pages.size(), kSystemListCapacity);
          size_t start = freed->pages.size() - n;
          for (size_t i = 0; i < n; ++i)
            base::store_le<uint64_t>(bytes.data() + 2 + 8 * i, freed->pages[start + i].to_u64());
          base::store_le<uint16_t>(bytes.data(), uint16_t(n));
          freed->pages.resize(start);
          ++chunk;
        }
      });
}

StorageResult<void> WriteTransaction::save_allocator_state(TableTreeMut& system_tree) {
  auto system_freed = system_tables_->system_freed_pages();
  uint64_t chunk = 0;
  return system_tree.create_table_and_flush_table_root<AllocatorStateKey, Bytes>(
      kAllocatorStateTable,
      [&](TableTreeMut& tree, AllocatorStateTreeMut& table) -> StorageResult<void> {
        while (true) {
          uint32_t regions = TRY(reserve_allocator_state(*mem_, table, transaction_id_));
          TRY_VOID(store_system_freed_pages(tree, system_freed, chunk));
          if (TRY(try_save_allocator_state(*mem_, table, regions))) return {};
          // The reservation no longer fits: empty the table and retry.
          while (true) {
            ByteString key;
            {
              auto last = TRY(table.last());
              if (!last) break;
              ByteView k = last->first.bytes();
              key.assign(k.begin(), k.end());
            }
            AllocatorStateKey decoded = TRY(Value<AllocatorStateKey>::from_bytes(key));
            TRY(table.remove(decoded));
          }
        }
      });
}

void WriteTransaction::settle_savepoints() {
  std::lock_guard lock(savepoints_->mutex);
  for (const auto& [savepoint, snapshot] : savepoints_->to_release)
    tracker_->deallocate_savepoint(savepoint, snapshot);
  savepoints_->to_release.clear();
  tracker_->invalidate_savepoints(savepoints_->invalidated);
  savepoints_->invalidated.clear();
  savepoints_->held.clear();
}

}  // namespace zelk
