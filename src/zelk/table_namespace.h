// The user tables of one write transaction: the writable data table tree,
// the registry of table handles open right now (one per name, with the
// place in the calling code that opened it), and the two page-accounting
// handles every table receives. When a handle ends it reports here and its
// new root is staged with the table tree for the commit.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelk/error.h"
#include "zelk/table.h"
#include "zelk/table_definition.h"
#include "zelk/table_tree_mut.h"
#include "zelk/transaction_tracker.h"

namespace zelk {

class TableNamespace final : public TableOwner {
 public:
  TableNamespace(std::optional<BtreeHeader> data_root, std::shared_ptr<TransactionGuard> guard,
                 std::shared_ptr<TransactionalMemory> mem,
                 std::shared_ptr<TransactionTracker> tracker);

  // Registry check, then the table tree's lookup (creating an absent table).
  // The caller holds mutex().
  template <StoredKey K, StoredValue V>
  base::Result<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError> inner_open(
      std::string_view name, TableKind kind, const std::source_location& where) {
    if (auto open = open_tables_.find(std::string(name)); open != open_tables_.end())
      return base::fail(TableError::table_already_open(std::string(name), open->second));
    auto found = table_tree_.get_or_create_table<K, V>(name, kind);
    if (!found) {
      note_tree_failure(found.error());
      return found;
    }
    open_tables_.emplace(std::string(name), location_text(where));
    return found;
  }

  // Switches allocated-page tracking off when no savepoint exists.
  void set_dirty();
  base::Result<bool, TableError> inner_delete(std::string_view name, TableKind kind);

  // A table handle ended: unregister it and stage its root and length.
  void close_table(std::string_view name, std::optional<BtreeHeader> root,
                   uint64_t length) override;
  // A change through a table handle failed part-way: its tree must never
  // reach a commit.
  void table_change_failed(std::string_view name) override;

  // The first failure that makes this transaction's state unfit to commit.
  const std::optional<StorageError>& failed_change() const { return failed_change_; }
  bool has_open_tables() const { return !open_tables_.empty(); }

  std::mutex& mutex() { return mutex_; }
  TableTreeMut& table_tree() { return table_tree_; }
  const std::shared_ptr<FreedPageList>& freed_pages() const { return freed_pages_; }
  const std::shared_ptr<SharedPageTracker>& allocated_pages() const { return allocated_pages_; }

 private:
  void note_tree_failure(const TableError& error);

  std::mutex mutex_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<SharedPageTracker> allocated_pages_;
  TableTreeMut table_tree_;
  std::unordered_map<std::string, std::string> open_tables_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::optional<StorageError> failed_change_;
};

}  // namespace zelk
