// Normal tables: a named, ordered map from keys of one type to values of one
// type, stored as one B-tree. Table is the writable handle a write
// transaction hands out; when it ends it hands its new root and entry count
// to the transaction (TableOwner::close_table), which stages them with its
// table tree. ReadOnlyTable is a read transaction's handle on its snapshot.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zelk/error.h"
#include "zelk/sorted_run.h"
#include "zelk/table_range.h"
#include "zelk/tree_store/access_guard.h"
#include "zelk/tree_store/btree.h"
#include "zelk/tree_store/btree_mut.h"
#include "zelk/tree_store/btree_sorted_get.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;

// What a writable table or multimap table reports to when it ends: the write
// transaction that opened it, which stages the root and length under the
// table's name. A handle never outlives its owner.
class TableOwner {
 public:
  virtual void close_table(std::string_view name, std::optional<BtreeHeader> root,
                           uint64_t length) = 0;
  // Called just before close_table when a change of the table failed part
  // way: its root may reach pages already given back, so the transaction
  // must not commit it.
  virtual void table_change_failed(std::string_view /*name*/) {}

 protected:
  ~TableOwner() = default;
};

// The encoded length of a value, without encoding it when it is a byte
// string or text (those can be large).
template <StoredValue T>
size_t encoded_length(const typename Value<T>::Decoded& v) {
  if constexpr (Value<T>::byte_width.has_value()) {
    return *Value<T>::byte_width;
  } else if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, Bytes>) {
    return v.size();
  } else {
    return Value<T>::as_bytes(v).size();
  }
}

// The 3 GiB limit on an encoded key or value, tested before anything else.
template <StoredValue K, StoredValue V>
StorageResult<void> check_entry_size(const typename Value<K>::Decoded& key,
                                     const typename Value<V>::Decoded& value) {
  if (size_t n = encoded_length<K>(key); n > kMaxValueLength) {
    return base::fail(StorageError::value_too_large(n));
  }
  if (size_t n = encoded_length<V>(value); n > kMaxValueLength) {
    return base::fail(StorageError::value_too_large(n));
  }
  return {};
}

// The keys of a sorted lookup as a table's key type, encoded one at a time
// for the walk; the table's own lookup says what a found value becomes.
template <StoredKey K>
class TypedSortedKeys : public SortedKeys {
 public:
  using KeyArg = typename Value<K>::Decoded;
  explicit TypedSortedKeys(std::span<const KeyArg> keys) : keys_(keys) {}
  size_t size() const override { return keys_.size(); }
  ByteView key(size_t i) override {
    encoded_ = encode<K>(keys_[i]);
    return ByteView(encoded_.data(), encoded_.size());
  }
  std::span<const uint32_t> u32_keys() const override {
    if constexpr (std::is_same_v<K, uint32_t>) return keys_;
    return {};
  }

 private:
  std::span<const KeyArg> keys_;
  decltype(encode<K>(std::declval<const KeyArg&>())) encoded_{};
};

template <StoredKey K, StoredValue V>
class Table {
 public:
  using KeyArg = typename Value<K>::Decoded;
  using ValueArg = typename Value<V>::Decoded;

  Table(std::string_view name, std::optional<BtreeHeader> root,
        std::shared_ptr<FreedPageList> freed_pages, std::shared_ptr<SharedPageTracker> tracker,
        std::shared_ptr<TransactionalMemory> mem, TableOwner& owner, TransactionGuardRef guard)
      : name_(name),
        owner_(&owner),
        guard_(guard),
        tree_(root, std::move(guard), std::move(mem), std::move(freed_pages), std::move(tracker)) {}
  Table(Table&& other) noexcept
      : name_(std::move(other.name_)),
        owner_(std::exchange(other.owner_, nullptr)),
        guard_(std::move(other.guard_)),
        tree_(std::move(other.tree_)) {}
  Table& operator=(Table&&) = delete;
  ~Table() {
    if (!owner_) return;
    if (tree_.change_failed()) owner_->table_change_failed(name_);
    owner_->close_table(name_, tree_.get_root(), tree_.len());
  }

  // Stores the pair; gives the previous value, none for a new key.
  StorageResult<std::optional<AccessGuard<V>>> insert(const KeyArg& key, const ValueArg& value) {
    TRY_VOID((check_entry_size<K, V>(key, value)));
    return tree_.insert(key, value);
  }
  // Stores every pair of `entries`, which are sorted by key in the table's
  // order with no key given twice; a stored key takes the new value. The
  // result is that of inserting the pairs one by one, written in one bulk
  // merge (btree_bulk.h). An entry too large, or a run out of order (a
  // broken invariant of the caller), is refused before anything changes.
  StorageResult<void> insert_sorted(std::span<const std::pair<KeyArg, ValueArg>> entries) {
    for (const auto& [key, value] : entries) TRY_VOID((check_entry_size<K, V>(key, value)));
    return tree_.insert_sorted(EncodedRun<K, V>(entries));
  }
  // Removes the key; gives its value, none when absent.
  StorageResult<std::optional<AccessGuard<V>>> remove(const KeyArg& key) {
    return tree_.remove(key);
  }
  StorageResult<std::optional<AccessGuard<V>>> get(const KeyArg& key) const {
    if (!tree_.get_root()) return std::optional<AccessGuard<V>>();
    return tree_.get(key);
  }
  StorageResult<Range<K, V>> range(const RangeBounds& bounds) const {
    BtreeRangeIter inner = TRY(tree_.range(bounds));
    return Range<K, V>(std::move(inner), guard_);
  }
  StorageResult<Range<K, V>> iter() const { return range(RangeBounds::all()); }
  // Removes and yields the entries of the range that the predicate accepts
  // (every entry without one).
  StorageResult<ExtractIf<K, V>> extract_from_if(
      const RangeBounds& bounds,
      std::function<bool(const KeyArg&, const ValueArg&)> predicate = nullptr) {
    return ExtractIf<K, V>(TRY(tree_.extract_from_if(bounds, std::move(predicate))));
  }

  // The number of entries: the root header's count, 0 without a root.
  uint64_t len() const { return tree_.len(); }
  bool is_empty() const { return len() == 0; }
  const std::string& name() const { return name_; }
  const std::optional<BtreeHeader>& root() const { return tree_.get_root(); }
  bool change_failed() const { return tree_.change_failed(); }

 private:
  std::string name_;
  TableOwner* owner_;
  TransactionGuardRef guard_;
  BtreeMut<K, V> tree_;
};

template <StoredKey K, StoredValue V>
class ReadOnlyTable {
 public:
  using KeyArg = typename Value<K>::Decoded;

  // Reads the root page now, so an unreadable root fails here.
  static StorageResult<ReadOnlyTable> create(std::string name, std::optional<BtreeHeader> root,
                                             CacheHint hint, TransactionGuardRef guard,
                                             std::shared_ptr<TransactionalMemory> mem) {
    auto tree = Btree<K, V>::create(root, hint, guard, std::move(mem));
    if (!tree) return base::fail(std::move(tree).error());
    return ReadOnlyTable(std::move(name), std::move(*tree), std::move(guard));
  }

  StorageResult<std::optional<AccessGuard<V>>> get(const KeyArg& key) const {
    return tree_.get(key);
  }
  StorageResult<Range<K, V>> range(const RangeBounds& bounds) const {
    const BtreeView& view = tree_.view();
    BtreeRangeIter inner =
        TRY(BtreeRangeIter::create(bounds, tree_.get_root(), view.mem(), view.hint(), view.shape()));
    return Range<K, V>(std::move(inner), guard_);
  }
  StorageResult<Range<K, V>> iter() const { return range(RangeBounds::all()); }

  // Looks up every key of `keys` (ascending, repeats allowed) in one walk
  // down the tree (see btree_sorted_get.h) and calls visit(i, value) for
  // each key i that is present, in list order; `value` is the decoded
  // value, valid during the call. visit answers false to end the walk early
  // (the walk then succeeds).
  template <class Visit>
  StorageResult<void> get_sorted(std::span<const KeyArg> keys, Visit&& visit) const {
    class Keys final : public TypedSortedKeys<K> {
     public:
      Keys(std::span<const KeyArg> keys, Visit& visit) : TypedSortedKeys<K>(keys), visit_(visit) {}
      StorageResult<bool> found(size_t i, ByteView value) override {
        return bool(visit_(i, TRY(Value<V>::from_bytes(value))));
      }

     private:
      Visit& visit_;
    };
    const BtreeView& view = tree_.view();
    Keys adapter(keys, visit);
    return btree_get_sorted(*view.mem(), tree_.get_root(), view.hint(), view.shape(), adapter);
  }

  uint64_t len() const { return tree_.len(); }
  bool is_empty() const { return len() == 0; }
  const std::string& name() const { return name_; }

 private:
  ReadOnlyTable(std::string name, Btree<K, V> tree, TransactionGuardRef guard)
      : name_(std::move(name)), tree_(std::move(tree)), guard_(std::move(guard)) {}

  std::string name_;
  Btree<K, V> tree_;
  TransactionGuardRef guard_;
};

}  // namespace zelk
