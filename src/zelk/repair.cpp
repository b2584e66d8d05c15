// The full repair: rebuilds the page allocators from the file itself after
// an unclean stop. Every page a committed tree references, and every page a
// committed transaction freed but a later commit has not yet given back, is
// in use; everything else is free. Nothing is written before the end, so an
// abort or an error leaves the file as the page store's open left it.
#include "zelk/database.h"
#include "zelk/table.h"
#include "zelk/table_preload.h"
#include "zelk/table_tree.h"

namespace zelk {

namespace {

bool report(const RepairCallback& callback, double progress) {
  RepairSession session;
  session.progress = progress;
  callback(session);
  return !session.aborted;
}

// A damaged page met while checking counts as a failed check: the commit
// slot it belongs to cannot be trusted.
StorageResult<bool> failed_check_on_corruption(StorageError error) {
  if (error.is(StorageError::Kind::Corrupted)) return false;
  return base::fail(std::move(error));
}

// Every table of both table trees of the current commit slot, read ahead
// in file order. A table tree whose records cannot be listed contributes
// nothing: its tables are then walked page by page, which reports what is
// wrong exactly as before.
PreloadedTables preload_tables(const std::shared_ptr<TransactionalMemory>& mem) {
  std::vector<InternalTableDefinition> tables;
  for (const auto& root : {mem->get_data_root(), mem->get_system_root()}) {
    auto tree = TableTree::create(root, CacheHint::CheckWriteBuffer, fake_transaction_guard(), mem);
    if (!tree) continue;
    auto definitions = tree->definitions();
    if (!definitions) continue;
    tables.insert(tables.end(), definitions->begin(), definitions->end());
  }
  return PreloadedTables::load(*mem, tables);
}

StorageResult<bool> verify_tree(std::optional<BtreeHeader> root,
                                const std::shared_ptr<TransactionalMemory>& mem,
                                const PreloadedTables& preloaded) {
  auto tree = TableTree::create(root, CacheHint::CheckWriteBuffer, fake_transaction_guard(), mem);
  if (!tree) return failed_check_on_corruption(std::move(tree).error());
  auto verified = tree->verify_checksums(&preloaded);
  if (!verified) return failed_check_on_corruption(std::move(verified).error());
  return *verified;
}

StorageResult<bool> verify_slot(const std::shared_ptr<TransactionalMemory>& mem,
                                const PreloadedTables& preloaded) {
  if (!TRY(verify_tree(mem->get_data_root(), mem, preloaded))) return false;
  return verify_tree(mem->get_system_root(), mem, preloaded);
}

StorageResult<void> mark_tree(std::optional<BtreeHeader> root,
                              const std::shared_ptr<TransactionalMemory>& mem,
                              const PreloadedTables& preloaded) {
  auto tree = TRY(TableTree::create(root, CacheHint::CheckWriteBuffer, fake_transaction_guard(), mem));
  auto mark = [&](const std::vector<PageNumber>& path) -> StorageResult<void> {
    PageNumber page = path.back();
    if (!mem->mark_page_allocated(page))
      return base::fail(StorageError::corrupted("page " + page.debug_string() +
                                                " is referenced twice or lies outside the file"));
    return {};
  };
  return tree.visit_all_pages(mark, &preloaded);
}

}  // namespace

StorageResult<bool> Database::verify_primary_checksums(
    const std::shared_ptr<TransactionalMemory>& mem) {
  return verify_slot(mem, preload_tables(mem));
}

StorageResult<void> Database::visit_freed_tree(
    std::optional<BtreeHeader> system_root, std::string_view table_name,
    const std::shared_ptr<TransactionalMemory>& mem,
    const std::function<StorageResult<void>(PageNumber)>& visitor) {
  auto guard = fake_transaction_guard();
  auto tree = TRY(TableTree::create(system_root, CacheHint::CheckWriteBuffer, guard, mem));
  auto found = tree.get_table<TransactionIdWithPagination, PageList>(table_name, TableKind::Normal);
  if (!found) {
    const TableError& error = found.error();
    if (error.is(TableError::Kind::TableDoesNotExist)) return {};
    if (error.is(TableError::Kind::Storage)) return base::fail(error.storage());
    return base::fail(StorageError::corrupted("Unable to open " + std::string(table_name)));
  }
  if (!*found) return {};
  auto table = TRY((ReadOnlyTable<TransactionIdWithPagination, PageList>::create(
      std::string(table_name), (*found)->table_root(), CacheHint::CheckWriteBuffer, guard, mem)));
  auto range = TRY(table.iter());
  while (true) {
    auto item = TRY(range.next());
    if (!item) break;
    PageList list = TRY(item->second.value());
    for (PageNumber page : list.pages) TRY_VOID(visitor(page));
  }
  return {};
}

namespace {

// Settles on a commit whose pages all verify: the current one, or the other
// slot where the slot rules allow. Only the in-memory slot choice changes.
// The read-ahead of the chosen commit is handed back for the walks.
base::Result<PreloadedTables, DatabaseError> settle_on_intact_commit(
    const std::shared_ptr<TransactionalMemory>& mem, const RepairCallback& callback) {
  PreloadedTables preloaded = preload_tables(mem);
  if (!TRY(verify_slot(mem, preloaded))) {
    // After a two-phase commit the primary slot was synced before it became
    // current, so its damage is not a torn commit: the other slot is older
    // than a state that was acknowledged, and must not be used.
    if (mem->used_two_phase_commit())
      return base::fail(
          DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    if (!report(callback, 0.3)) return base::fail(DatabaseError::repair_aborted());
    mem->repair_primary_corrupted();
    mem->storage().invalidate_cache_all();
    preloaded = preload_tables(mem);
    if (!TRY(verify_slot(mem, preloaded)))
      return base::fail(DatabaseError(
          StorageError::corrupted("Failed to repair database. All roots are corrupted")));
  }
  return preloaded;
}

}  // namespace

base::Result<void, DatabaseError> Database::choose_intact_commit(
    const std::shared_ptr<TransactionalMemory>& mem, const RepairCallback& callback) {
  auto settled = settle_on_intact_commit(mem, callback);
  if (!settled) return base::fail(std::move(settled).error());
  return {};
}

base::Result<std::pair<std::optional<BtreeHeader>, std::optional<BtreeHeader>>, DatabaseError>
Database::do_repair(const std::shared_ptr<TransactionalMemory>& mem,
                    const RepairCallback& callback) {
  PreloadedTables preloaded = TRY(settle_on_intact_commit(mem, callback));
  if (!report(callback, 0.6)) return base::fail(DatabaseError::repair_aborted());

  mem->begin_repair();
  auto data_root = mem->get_data_root();
  auto system_root = mem->get_system_root();
  TRY_VOID(mark_tree(data_root, mem, preloaded));
  if (!report(callback, 0.9)) return base::fail(DatabaseError::repair_aborted());
  TRY_VOID(mark_tree(system_root, mem, preloaded));

  // Freed by committed transactions but only given back by a later commit.
  // A page that is already marked, or lies outside the file, is left alone:
  // the list is only a reminder, never a reason to fail the open.
  auto keep = [&](PageNumber page) -> StorageResult<void> {
    (void)mem->mark_page_allocated(page);
    return {};
  };
  TRY_VOID(visit_freed_tree(system_root, "data_pages_unreachable", mem, keep));
  TRY_VOID(visit_freed_tree(system_root, "system_pages_unreachable", mem, keep));

  TRY_VOID(mem->end_repair());
  mem->storage().invalidate_cache_all();
  return std::pair(data_root, system_root);
}

}  // namespace zelk
