// The writable side of a table tree inside one write transaction. It opens
// tables (creating their records at once), keeps the new root of every table
// handle that closed as a staged update instead of rewriting the record each
// time, and at commit finalises each changed table's checksums and writes
// its record once. It also deletes tables with all their pages, and gives
// the commit two one-shot operations that change a system table and write
// its record back in place.
//
// The table tree's own B-tree (name -> record) is changed by the same
// copy-on-write machinery as every other tree of the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "zelk/error.h"
#include "zelk/table_definition.h"
#include "zelk/tree_store/btree_mut.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;

using TableTreeBtreeMut = BtreeMut<Text, InternalTableDefinition>;

// A table's root and length as its handle left them, waiting for the flush.
struct StagedRootUpdate {
  std::optional<BtreeHeader> root;
  uint64_t length = 0;
  // The root page was written by this transaction when it was staged.
  bool dirty = false;
};

// What closing the data table tree at commit hands to the commit.
struct ClosedTableTree {
  std::optional<BtreeHeader> root;
  PageNumberSet allocated_pages;
  std::vector<PageNumber> freed_pages;
};

class TableTreeMut {
 public:
  TableTreeMut(std::optional<BtreeHeader> root, TransactionGuardRef guard,
               std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<FreedPageList> freed_pages,
               std::shared_ptr<SharedPageTracker> allocated_pages);
  TableTreeMut(const TableTreeMut&) = delete;
  TableTreeMut& operator=(const TableTreeMut&) = delete;
  // The end check: a tracker still recording pages here means a transaction
  // ended without commit or abort.
  ~TableTreeMut();

  // The table's root and length (staged ones win), creating an empty record
  // when the name is absent.
  template <StoredKey K, StoredValue V>
  base::Result<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError> get_or_create_table(
      std::string_view name, TableKind kind) {
    return get_or_create_table_untyped(name, InternalTableDefinition::make<K, V>(kind, {}, 0));
  }
  // The same with the record a new table would get.
  base::Result<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError>
  get_or_create_table_untyped(std::string_view name, const InternalTableDefinition& fresh);

  // The record after the kind check, with any staged root and length applied.
  base::Result<std::optional<InternalTableDefinition>, TableError> get_table_untyped(
      std::string_view name, TableKind kind) const;

  void stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root,
                               uint64_t length);

  // Writes every staged update into its record after finalising the
  // table's checksums. The staged map is empty afterwards, also on failure.
  StorageResult<void> flush_table_root_updates();

  // The commit's close of the data table tree: flush, finalise the tree's
  // own checksums, close the tracker and take the freed-pages list.
  StorageResult<ClosedTableTree> flush_and_close();

  // The abort: drops staged updates and closes the tracker.
  void clear_root_updates_and_close();

  // Releases (this transaction's pages) or lists (earlier commits' pages)
  // every page of the table, then removes its record. False when absent.
  base::Result<bool, TableError> delete_table(std::string_view name, TableKind kind);

  // Opens or creates the normal table, lets `update` change it and rewrites
  // its record in place (allocating nothing in that last write).
  template <StoredKey K, StoredValue V>
  StorageResult<void> open_table_and_flush_table_root(
      std::string_view name, const std::function<StorageResult<void>(BtreeMut<K, V>&)>& update) {
    MAROLIN_ASSERT(pending_table_updates_.empty());
    auto fresh = InternalTableDefinition::make<K, V>(TableKind::Normal, {}, 0);
    InternalTableDefinition stored = TRY(prepare_in_place_record(name, fresh));
    BtreeMut<K, V> table(stored.table_root(), guard_, mem_, freed_pages_, allocated_pages_);
    TRY_VOID(update(table));
    auto root = TRY(table.finalize_dirty_checksums());
    return overwrite_record(name, InternalTableDefinition::make<K, V>(
                                      TableKind::Normal, root, root ? root->length : 0));
  }

  // Creates the normal table (no record may exist), lets `update` fill it
  // (with this table tree at hand for the other one-shot operation) and
  // writes its record in place.
  template <StoredKey K, StoredValue V>
  StorageResult<void> create_table_and_flush_table_root(
      std::string_view name,
      const std::function<StorageResult<void>(TableTreeMut&, BtreeMut<K, V>&)>& update) {
    MAROLIN_ASSERT(pending_table_updates_.empty());
    TRY_VOID(insert_new_record(name, InternalTableDefinition::make<K, V>(TableKind::Normal, {}, 0)));
    BtreeMut<K, V> table(std::nullopt, guard_, mem_, freed_pages_, allocated_pages_);
    TRY_VOID(update(*this, table));
    auto root = TRY(table.finalize_dirty_checksums());
    return overwrite_record(name, InternalTableDefinition::make<K, V>(
                                      TableKind::Normal, root, root ? root->length : 0));
  }

  // The table tree's own B-tree (the commit finalises the system tree's).
  TableTreeBtreeMut& tree() { return tree_; }
  const TableTreeBtreeMut& tree() const { return tree_; }
  const std::shared_ptr<FreedPageList>& freed_pages() const { return freed_pages_; }
  const std::shared_ptr<SharedPageTracker>& allocated_pages() const { return allocated_pages_; }
  const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }
  const TransactionGuardRef& guard() const { return guard_; }
  bool has_staged(std::string_view name) const {
    return pending_table_updates_.contains(std::string(name));
  }

 private:
  StorageResult<InternalTableDefinition> prepare_in_place_record(
      std::string_view name, const InternalTableDefinition& fresh);
  StorageResult<void> insert_new_record(std::string_view name,
                                        const InternalTableDefinition& fresh);
  StorageResult<void> overwrite_record(std::string_view name,
                                       const InternalTableDefinition& record);
  StorageResult<std::optional<BtreeHeader>> finalize_table(const InternalTableDefinition& stored,
                                                           const StagedRootUpdate& staged);

  TableTreeBtreeMut tree_;
  TransactionGuardRef guard_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::unordered_map<std::string, StagedRootUpdate> pending_table_updates_;
  std::shared_ptr<SharedPageTracker> allocated_pages_;
};

}  // namespace zelk
