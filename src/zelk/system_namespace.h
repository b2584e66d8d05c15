// The store's own tables inside a write transaction: the system table tree
// and the list of system-tree pages released meanwhile. A SystemTable is a
// handle to one of them; it is used only while its opener holds the
// namespace's lock, and when it ends its root is staged with the system
// table tree, which the commit writes last.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/error.h"
#include "zelk/table_tree_mut.h"
#include "zelk/transaction_tracker.h"
#include "zelk/tree_store/btree_mut.h"

namespace zelk {

class SystemNamespace {
 public:
  SystemNamespace(std::optional<BtreeHeader> system_root, std::shared_ptr<TransactionGuard> guard,
                  std::shared_ptr<TransactionalMemory> mem)
      : system_freed_pages_(std::make_shared<FreedPageList>()),
        table_tree_(system_root, guard, mem, system_freed_pages_,
                    std::make_shared<SharedPageTracker>()),
        guard_(std::move(guard)),
        mem_(std::move(mem)) {}

  std::mutex& mutex() { return mutex_; }
  TableTreeMut& table_tree() { return table_tree_; }
  std::shared_ptr<FreedPageList> system_freed_pages() const { return system_freed_pages_; }
  const std::shared_ptr<TransactionGuard>& guard() const { return guard_; }
  const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<FreedPageList> system_freed_pages_;
  TableTreeMut table_tree_;
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<TransactionalMemory> mem_;
};

// One system table, always a normal table.
template <StoredKey K, StoredValue V>
class SystemTable {
 public:
  // Opens (creating when absent) the table. Only a damaged file can make the
  // lookup fail with a table error; it becomes Corrupted.
  static StorageResult<SystemTable> open(SystemNamespace& ns, std::string_view name) {
    auto found = ns.table_tree().get_or_create_table<K, V>(name, TableKind::Normal);
    if (!found)
      return base::fail(std::move(found).error().into_storage_error_or_corrupted(
          "Internal error. System table is corrupted"));
    return SystemTable(ns, name, found->first);
  }

  SystemTable(SystemTable&& other) noexcept
      : ns_(std::exchange(other.ns_, nullptr)),
        name_(std::move(other.name_)),
        tree_(std::move(other.tree_)) {}
  SystemTable& operator=(SystemTable&&) = delete;
  ~SystemTable() {
    if (ns_) ns_->table_tree().stage_update_table_root(name_, tree_.get_root(), tree_.len());
  }

  BtreeMut<K, V>& tree() { return tree_; }

 private:
  SystemTable(SystemNamespace& ns, std::string_view name, std::optional<BtreeHeader> root)
      : ns_(&ns),
        name_(name),
        tree_(root, ns.guard(), ns.mem(), ns.system_freed_pages(),
              std::make_shared<SharedPageTracker>()) {}

  SystemNamespace* ns_;
  std::string name_;
  BtreeMut<K, V> tree_;
};

}  // namespace zelk
