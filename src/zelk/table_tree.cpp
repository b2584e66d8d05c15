/*
 * Serves lookups, listings and whole-database walks from the tree that maps table names to table
 * definitions. Both walks take that tree first, because its entries hold the roots of the tables,
 * and then go through the tables one by one. The page walk lists names and looks each one up
 * again, while checksum verification reads definitions straight from the entries. Either can be
 * given preloaded tables, which stand in for reading a table's pages only where that table is
 * clean; the name tree itself is read here regardless.
 */
#include "zelk/table_tree.h"

#include <fmt/format.h>

#include "zelk/multimap_pages.h"
#include "zelk/table_preload.h"
#include "zelk/tree_store/page_store/page_manager.h"
#include "zelk/tree_store/tree_shape.h"

namespace zelk {

// One call may step over many entries: with a Normal, b Multimap and c Normal, a Normal iterator
// gives a, then c, then none. An entry of the other kind is still decoded, so a damaged one ends
// the call with an error.
StorageResult<std::optional<std::string>> TableNameIter::next() {
  while (true) {
    auto entry = TRY(inner_.next());
    if (!entry) return std::optional<std::string>();
    auto definition = TRY(InternalTableDefinition::from_bytes(entry->value()));
    if (definition.kind() != kind_) continue;
    auto name = TRY(Value<Text>::from_bytes(entry->key()));
    return std::optional<std::string>(std::string(name));
  }
}

StorageResult<TableTree> TableTree::create(std::optional<BtreeHeader> root, CacheHint hint,
                                           TransactionGuardRef guard,
                                           std::shared_ptr<TransactionalMemory> mem) {
  // mem is needed again on the next line, so it is not moved here.
  TableTreeBtree tree = TRY(TableTreeBtree::create(root, hint, std::move(guard), mem));
  return TableTree(std::move(tree), std::move(mem));
}

// An absent name gives an empty result, with or without a root. A name whose definition does not
// pass the kind check gives that check's error instead, so callers can tell the two apart.
base::Result<std::optional<InternalTableDefinition>, TableError> TableTree::get_table_untyped(
    std::string_view name, TableKind kind) const {
  using Found = std::optional<InternalTableDefinition>;
  if (!tree_.get_root()) return Found();
  auto guard = tree_.get(name);
  if (!guard) return base::fail(TableError(std::move(guard).error()));
  if (!*guard) return Found();
  auto definition = (*guard)->value();
  if (!definition) return base::fail(TableError(std::move(definition).error()));
  TRY_VOID(definition->check_match_untyped(kind, name));
  return Found(std::move(*definition));
}

StorageResult<TableNameIter> TableTree::table_names(TableKind kind) const {
  auto inner = TRY(BtreeRangeIter::create(RangeBounds::all(), tree_.get_root(), mem_, tree_.view().hint(),
                                          shape_of<Text, InternalTableDefinition>()));
  return TableNameIter(std::move(inner), kind);
}

StorageResult<std::vector<std::string>> TableTree::list_tables(TableKind kind) const {
  TableNameIter names = TRY(table_names(kind));
  std::vector<std::string> out;
  while (true) {
    auto name = TRY(names.next());
    if (!name) return out;
    out.push_back(std::move(*name));
  }
}

StorageResult<InternalTableDefinition> TableTree::definition_for_walk(const std::string& name,
                                                                      TableKind kind) const {
  // The walks report storage errors, so a TableError from the lookup has to be converted before it
  // can be passed on.
  auto found = get_table_untyped(name, kind);
  if (!found) return base::fail(std::move(found).error().into_storage_error_or_corrupted(
      "Internal corruption"));
  // The name was just listed from this same snapshot; only a damaged tree
  // can lose it.
  if (!*found) {
    return base::fail(StorageError::corrupted(
        fmt::format("Internal corruption: listed table {} not found", name)));
  }
  return std::move(**found);
}

StorageResult<void> visit_table_pages(const InternalTableDefinition& definition,
                                      const std::shared_ptr<TransactionalMemory>& mem,
                                      CacheHint hint, const PageVisitor& visitor,
                                      const PreloadedTables* preloaded) {
  // clean() has to come first, since visit() asserts it. A table that is not clean, or was never
  // loaded, falls through to the ordinary walk.
  if (preloaded && preloaded->clean(definition)) return preloaded->visit(definition, visitor);
  // A multimap's leaves can name value sub-trees with pages of their own, which a plain tree walk
  // would not reach.
  if (definition.kind() == TableKind::Multimap) {
    UntypedMultiBtree tree{definition.table_root(), definition.fixed_key_size(),
                           definition.fixed_value_size(), mem, hint};
    return tree.visit_all_pages(visitor);
  }
  UntypedBtree tree{definition.table_root(), definition.fixed_key_size(),
                    definition.fixed_value_size(), page_reader(mem, hint)};
  return tree.visit_all_pages(visitor);
}

StorageResult<void> TableTree::visit_all_pages(const PageVisitor& visitor,
                                               const PreloadedTables* preloaded) const {
  CacheHint hint = tree_.view().hint();
  // No fixed widths: both names and definitions vary in length.
  UntypedBtree own{tree_.get_root(), std::nullopt, std::nullopt, page_reader(mem_, hint)};
  TRY_VOID(own.visit_all_pages(visitor));
  // Visitors see the pages of all Normal tables before those of any Multimap table.
  for (TableKind kind : {TableKind::Normal, TableKind::Multimap}) {
    for (const std::string& name : TRY(list_tables(kind))) {
      InternalTableDefinition definition = TRY(definition_for_walk(name, kind));
      TRY_VOID(visit_table_pages(definition, mem_, hint, visitor, preloaded));
    }
  }
  return {};
}

// Gathers both kinds in one pass over the entries, in the form PreloadedTables::load takes.
StorageResult<std::vector<InternalTableDefinition>> TableTree::definitions() const {
  auto entries = TRY(BtreeRangeIter::create(RangeBounds::all(), tree_.get_root(), mem_, tree_.view().hint(),
                                            shape_of<Text, InternalTableDefinition>()));
  std::vector<InternalTableDefinition> out;
  while (true) {
    auto entry = TRY(entries.next());
    if (!entry) return out;
    out.push_back(TRY(InternalTableDefinition::from_bytes(entry->value())));
  }
}

// False means a checksum did not match; a page or definition that cannot be read is an error
// instead. The first mismatch ends the check, so later tables stay unexamined.
StorageResult<bool> TableTree::verify_checksums(const PreloadedTables* preloaded) const {
  CacheHint hint = tree_.view().hint();
  PageReader read = page_reader(mem_, hint);
  RawBtree own{tree_.get_root(), std::nullopt, std::nullopt, read};
  if (!TRY(own.verify_checksum())) return false;

  auto entries = TRY(BtreeRangeIter::create(RangeBounds::all(), tree_.get_root(), mem_, hint,
                                            shape_of<Text, InternalTableDefinition>()));
  while (true) {
    auto entry = TRY(entries.next());
    if (!entry) return true;
    auto definition = TRY(InternalTableDefinition::from_bytes(entry->value()));
    // Not being clean is no verdict: such a table is verified from its pages below.
    if (preloaded && preloaded->clean(definition)) continue;
    if (definition.kind() == TableKind::Multimap) {
      bool ok = TRY(verify_tree_and_subtree_checksums(definition.table_root(),
                                                      definition.fixed_key_size(),
                                                      definition.fixed_value_size(), mem_, hint));
      if (!ok) return false;
    } else if (definition.table_root()) {
      // A Normal table without a root has no pages to check and counts as passed.
      RawBtree table{definition.table_root(), definition.fixed_key_size(),
                     definition.fixed_value_size(), read};
      if (!TRY(table.verify_checksum())) return false;
    }
  }
}

}  // namespace zelk
