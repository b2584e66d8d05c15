// The read-only view of one table tree (table name -> definition record) at
// one root: lookups with kind and type checks, listings by kind, and the page
// walks and checksum verification over the tree and every table it
// describes. Read transactions open their tables through it; the writable
// table tree consults it beneath its staged changes; repair walks it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.h"
#include "zelk/table_definition.h"
#include "zelk/tree_store/btree.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;
class PreloadedTables;

// Table names are ordered bytewise by their UTF-8 bytes.
using TableTreeBtree = Btree<Text, InternalTableDefinition>;

// Yields the names of the tables of one kind, in key order.
class TableNameIter {
 public:
  TableNameIter(BtreeRangeIter inner, TableKind kind) : inner_(std::move(inner)), kind_(kind) {}
  // The next name, none when done; Corrupted for a damaged name or record.
  StorageResult<std::optional<std::string>> next();

 private:
  BtreeRangeIter inner_;
  TableKind kind_;
};

class TableTree {
 public:
  // Reads the root page at once when there is a root.
  static StorageResult<TableTree> create(std::optional<BtreeHeader> root, CacheHint hint,
                                         TransactionGuardRef guard,
                                         std::shared_ptr<TransactionalMemory> mem);

  // The record after the kind check; none when the name is absent.
  base::Result<std::optional<InternalTableDefinition>, TableError> get_table_untyped(
      std::string_view name, TableKind kind) const;

  // The record after the full check against K and V; none when absent.
  template <StoredKey K, StoredValue V>
  base::Result<std::optional<InternalTableDefinition>, TableError> get_table(
      std::string_view name, TableKind kind) const {
    auto found = TRY(get_table_untyped(name, kind));
    if (found) TRY_VOID((found->template check_match<K, V>(kind, name)));
    return found;
  }

  StorageResult<std::vector<std::string>> list_tables(TableKind kind) const;
  StorageResult<TableNameIter> table_names(TableKind kind) const;

  // Every page of the table tree and of all its tables (sub-trees included).
  // A table that `preloaded` holds clean is walked from there (the same
  // visitor calls), the rest page by page.
  StorageResult<void> visit_all_pages(const PageVisitor& visitor,
                                      const PreloadedTables* preloaded = nullptr) const;
  // True when every checksum of the table tree and of all its tables holds.
  // A table that `preloaded` holds clean has been verified there.
  StorageResult<bool> verify_checksums(const PreloadedTables* preloaded = nullptr) const;
  // The records of all tables, in name order (for read-ahead).
  StorageResult<std::vector<InternalTableDefinition>> definitions() const;

  const std::optional<BtreeHeader>& root() const { return tree_.get_root(); }

 private:
  TableTree(TableTreeBtree tree, std::shared_ptr<TransactionalMemory> mem)
      : tree_(std::move(tree)), mem_(std::move(mem)) {}

  StorageResult<InternalTableDefinition> definition_for_walk(const std::string& name,
                                                             TableKind kind) const;

  TableTreeBtree tree_;
  std::shared_ptr<TransactionalMemory> mem_;
};

// Walks every page of one table given its record: its B-tree, and for a
// multimap table every value sub-tree too. A table without root has none.
StorageResult<void> visit_table_pages(const InternalTableDefinition& definition,
                                      const std::shared_ptr<TransactionalMemory>& mem,
                                      CacheHint hint, const PageVisitor& visitor,
                                      const PreloadedTables* preloaded = nullptr);

}  // namespace zelk
