// A fixed view of the user tables as they stood at the last commit before
// the transaction began. While it, or any table, range or iterator opened
// from it, lives, commits leave the pages of its snapshot alone.
//
// On a database opened for reading only, a table that does not exist reads
// as an empty table of the asked types: such a reader cannot create the
// tables a writer's first open would, and an empty table is what that open
// would have made. A table of another kind or other types is still refused.
#pragma once

#include <memory>
#include <string>

#include "zelk/error.h"
#include "zelk/multimap_table.h"
#include "zelk/table.h"
#include "zelk/table_definition.h"
#include "zelk/table_tree.h"
#include "zelk/transaction_tracker.h"

namespace zelk {

class ReadTransaction {
 public:
  // Reads the data table tree's root page of the snapshot.
  static base::Result<ReadTransaction, TransactionError> create(
      std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionGuard> guard,
      bool missing_tables_empty = false);

  template <StoredKey K, StoredValue V>
  base::Result<ReadOnlyTable<K, V>, TableError> open_table(TableDefinition<K, V> definition) const {
    auto found = TRY((tree_.get_table<K, V>(definition.name, TableKind::Normal)));
    if (!found && !missing_tables_empty_)
      return base::fail(TableError::table_does_not_exist(std::string(definition.name)));
    return TRY((ReadOnlyTable<K, V>::create(std::string(definition.name),
                                            found ? found->table_root() : std::nullopt,
                                            CacheHint::CommittedOnly, guard_, mem_)));
  }

  template <StoredKey K, StoredKey V>
  base::Result<ReadOnlyMultimapTable<K, V>, TableError> open_multimap_table(
      MultimapTableDefinition<K, V> definition) const {
    auto found = TRY((tree_.get_table<K, V>(definition.name, TableKind::Multimap)));
    if (!found && !missing_tables_empty_)
      return base::fail(TableError::table_does_not_exist(std::string(definition.name)));
    return TRY((ReadOnlyMultimapTable<K, V>::create(found ? found->table_root() : std::nullopt,
                                                    found ? found->table_length() : 0,
                                                    CacheHint::CommittedOnly, guard_, mem_)));
  }

  // Names of the snapshot's tables of one kind, in name order.
  StorageResult<std::vector<std::string>> list_tables(TableKind kind) const {
    return tree_.list_tables(kind);
  }

  // The snapshot's transaction id.
  TransactionId id() const { return *guard_->id(); }

  std::string debug_string() const { return "ReadTransaction"; }

 private:
  ReadTransaction(std::shared_ptr<TransactionalMemory> mem, TableTree tree,
                  std::shared_ptr<TransactionGuard> guard, bool missing_tables_empty)
      : mem_(std::move(mem)),
        tree_(std::move(tree)),
        guard_(std::move(guard)),
        missing_tables_empty_(missing_tables_empty) {}

  std::shared_ptr<TransactionalMemory> mem_;
  TableTree tree_;
  std::shared_ptr<TransactionGuard> guard_;
  bool missing_tables_empty_;
};

}  // namespace zelk
