// Multimap tables: each key maps to a set of distinct values in ascending
// order of the value type. The outer tree stores a value collection per key
// (multimap_collection.h): the whole set inline while it is small, else the
// header of a value sub-tree. MultimapTable is the write transaction's
// handle (insert, remove; its value count goes into the table's record when
// it ends); ReadOnlyMultimapTable is a read transaction's. get() on either
// yields one key's values through a MultimapValue iterator, each value a
// private copy that holds no page.
//
// The byte-level work is untyped (RawMultimapTable); the typed handles only
// encode and decode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelk/error.h"
#include "zelk/multimap_collection.h"
#include "zelk/sorted_run.h"
#include "zelk/table.h"
#include "zelk/tree_store/access_guard.h"
#include "zelk/tree_store/btree.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/btree_mut.h"
#include "zelk/tree_store/btree_sorted_get.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;

// The two trees of a multimap table: the outer tree (key -> collection
// bytes) and the value sub-trees (value -> empty).
struct MultimapShape {
  TreeShape outer;
  TreeShape values;
  BytesValid value_valid = nullptr;
};

template <StoredKey K, StoredKey V>
MultimapShape multimap_shape_of() {
  return MultimapShape{TreeShape{Value<K>::byte_width, std::nullopt, &Value<K>::compare},
                       TreeShape{Value<V>::byte_width, size_t(0), &Value<V>::compare},
                       &Value<V>::valid};
}

// The values of one key, ascending; each handed out as a copy.
class RawMultimapValue {
 public:
  // An inline set read from the collection bytes the guard holds (checked).
  static RawMultimapValue new_inline(RawGuard collection, Width value_width, size_t count,
                                     TransactionGuardRef guard);
  static RawMultimapValue new_subtree(BtreeRangeIter values, uint64_t count,
                                      TransactionGuardRef guard);

  StorageResult<std::optional<ByteString>> next();
  // The next value as a view of the stored bytes, without a copy; the view
  // lives until the next call.
  StorageResult<std::optional<ByteView>> next_view();
  // Values not handed out yet.
  uint64_t remaining() const { return remaining_; }

  // The values next_view() would give next that lie together in one stored
  // page, at once: `count` values of `width` bytes back to back from
  // `data`, valid until the next call. Values of varying width come one at
  // a time.
  struct Run {
    const uint8_t* data = nullptr;
    size_t count = 0;
    size_t width = 0;
    ByteView value(size_t i) const { return ByteView(data + i * width, width); }
  };
  StorageResult<std::optional<Run>> next_run();

 private:
  struct InlineState {
    RawGuard collection;
    Width value_width;
    int64_t next_index;
    int64_t last_index;
  };
  using State = std::variant<InlineState, BtreeRangeIter>;
  RawMultimapValue(State state, uint64_t remaining, TransactionGuardRef guard)
      : state_(std::move(state)), remaining_(remaining), guard_(std::move(guard)) {}

  State state_;
  uint64_t remaining_;
  TransactionGuardRef guard_;
  std::optional<EntryGuard> current_;  // the entry next_view() last gave
  std::optional<PageImpl> run_page_;   // the page next_run() last read from
};

// Turns a stored collection into its value iterator.
StorageResult<RawMultimapValue> collection_iter(RawGuard collection, TransactionGuardRef guard,
                                                const std::shared_ptr<TransactionalMemory>& mem,
                                                const MultimapShape& shape);

// The values of a key that has none.
StorageResult<RawMultimapValue> empty_values(const std::shared_ptr<TransactionalMemory>& mem,
                                             const MultimapShape& shape, TransactionGuardRef guard);

// Hands each value of stored collection bytes (checked here) to f, a
// ByteView answered with StorageResult<bool>, in ascending order: an inline
// set straight from the bytes, a value sub-tree a stored page at a time.
// Gives false when f answered false (the walk then stops), else true.
template <class F>
StorageResult<bool> for_each_collection_value(ByteView collection, TransactionGuardRef guard,
                                              const std::shared_ptr<TransactionalMemory>& mem,
                                              const MultimapShape& shape, F&& f) {
  auto parsed = TRY(DynamicCollection::parse(collection, shape.values.key_width, shape.value_valid,
                                             shape.values.compare));
  if (auto* in = std::get_if<InlineCollection>(&parsed)) {
    LeafAccessor leaf(in->leaf, shape.values.key_width, size_t(0));
    const size_t n = leaf.num_pairs();
    for (size_t j = 0; j < n; ++j) {
      auto entry = leaf.entry(j);  // the parse checked the leaf: always present
      if (!entry) return base::fail(StorageError::corrupted("inline multimap value outside its leaf"));
      if (!TRY(f(entry->first))) return false;
    }
    return true;
  }
  // A large set: its sub-tree is walked from a copy of the 33 header bytes.
  RawMultimapValue values = TRY(collection_iter(RawGuard::owned(ByteString(collection.begin(), collection.end())),
                                                std::move(guard), mem, shape));
  for (;;) {
    auto run = TRY(values.next_run());
    if (!run) return true;
    for (size_t k = 0; k < run->count; ++k) {
      if (!TRY(f(run->value(k)))) return false;
    }
  }
}

// A key's stored collection as found in the outer tree.
struct FoundCollection;

class RawMultimapTable {
 public:
  RawMultimapTable(std::optional<BtreeHeader> root, uint64_t count, TransactionGuardRef guard,
                   std::shared_ptr<TransactionalMemory> mem,
                   std::shared_ptr<FreedPageList> freed_pages,
                   std::shared_ptr<SharedPageTracker> tracker, MultimapShape shape);

  // True when the value was already in the key's set (nothing added).
  StorageResult<bool> insert(ByteView key, ByteView value);
  // True when the pair was there and has been removed.
  StorageResult<bool> remove(ByteView key, ByteView value);
  // Adds a run of pairs sorted by key, then by value; a pair given twice or
  // already stored is kept once. One bulk merge of the outer tree gives each
  // key of the run its values at once (multimap_bulk.cpp).
  StorageResult<void> insert_sorted(const SortedRun& pairs);
  StorageResult<RawMultimapValue> get(ByteView key) const;

  const std::optional<BtreeHeader>& root() const { return outer_.get_root(); }
  uint64_t count() const { return count_; }
  // A change failed part way: the table must not be committed, and every
  // further change is refused.
  bool change_failed() const { return failed_ || outer_.change_failed(); }

 private:
  StorageResult<bool> insert_found(ByteView key, std::optional<FoundCollection> found,
                                   ByteView value);
  StorageResult<bool> remove_found(ByteView key, std::optional<FoundCollection> found,
                                   ByteView value);
  StorageResult<bool> insert_into_inline(ByteView key, RawGuard collection, ByteView leaf_bytes,
                                         ByteView value);
  StorageResult<void> store_subtree_state(ByteView key, const RawBtreeMut& subtree);
  RawBtreeMut subtree(std::optional<BtreeHeader> header) const;
  void release_page(PageNumber page);

  RawBtreeMut outer_;
  uint64_t count_;
  TransactionGuardRef guard_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<SharedPageTracker> tracker_;
  MultimapShape shape_;
  bool failed_ = false;
};

// One key's values of type V.
template <StoredKey V>
class MultimapValue {
 public:
  explicit MultimapValue(RawMultimapValue raw) : raw_(std::move(raw)) {}

  StorageResult<std::optional<AccessGuard<V>>> next() {
    auto bytes = TRY(raw_.next());
    if (!bytes) return std::optional<AccessGuard<V>>();
    return std::optional<AccessGuard<V>>(AccessGuard<V>(RawGuard::owned(std::move(*bytes))));
  }
  // The next value decoded, without the copy and guard next() makes; for
  // long walks over one key's values.
  StorageResult<std::optional<typename Value<V>::Decoded>> next_decoded() {
    auto bytes = TRY(raw_.next_view());
    if (!bytes) return std::optional<typename Value<V>::Decoded>();
    return std::optional<typename Value<V>::Decoded>(TRY(Value<V>::from_bytes(*bytes)));
  }
  uint64_t remaining() const { return raw_.remaining(); }

  // Hands every value not handed out yet to f, decoded, in order; a stored
  // page of values at a time, for walks over hundreds of thousands of
  // values. A value that does not decode ends the walk with that error.
  template <class F>
  StorageResult<void> for_each_decoded(F&& f) {
    for (;;) {
      auto run = TRY(raw_.next_run());
      if (!run) return {};
      for (size_t i = 0; i < run->count; ++i) f(TRY(Value<V>::from_bytes(run->value(i))));
    }
  }

 private:
  RawMultimapValue raw_;
};

template <StoredKey K, StoredKey V>
class MultimapTable {
 public:
  using KeyArg = typename Value<K>::Decoded;
  using ValueArg = typename Value<V>::Decoded;

  MultimapTable(std::string_view name, std::optional<BtreeHeader> root, uint64_t count,
                std::shared_ptr<FreedPageList> freed_pages,
                std::shared_ptr<SharedPageTracker> tracker,
                std::shared_ptr<TransactionalMemory> mem, TableOwner& owner,
                TransactionGuardRef guard)
      : name_(name),
        owner_(&owner),
        raw_(root, count, std::move(guard), std::move(mem), std::move(freed_pages),
             std::move(tracker), multimap_shape_of<K, V>()) {}
  MultimapTable(MultimapTable&& other) noexcept
      : name_(std::move(other.name_)),
        owner_(std::exchange(other.owner_, nullptr)),
        raw_(std::move(other.raw_)) {}
  MultimapTable& operator=(MultimapTable&&) = delete;
  ~MultimapTable() {
    if (!owner_) return;
    if (raw_.change_failed()) owner_->table_change_failed(name_);
    owner_->close_table(name_, raw_.root(), raw_.count());
  }

  // True when the value was already stored under the key.
  StorageResult<bool> insert(const KeyArg& key, const ValueArg& value) {
    TRY_VOID((check_entry_size<K, V>(key, value)));
    return raw_.insert(encode<K>(key), encode<V>(value));
  }
  // Stores every pair of `entries`, which are sorted by key and then by
  // value in the table's orders; a pair given twice or already stored is
  // kept once. The result is that of inserting the pairs one by one, written
  // in one bulk merge (multimap_bulk.cpp). An entry too large, or a run out
  // of order (a broken invariant of the caller), is refused before anything
  // changes.
  StorageResult<void> insert_sorted(std::span<const std::pair<KeyArg, ValueArg>> entries) {
    for (const auto& [key, value] : entries) TRY_VOID((check_entry_size<K, V>(key, value)));
    return raw_.insert_sorted(EncodedRun<K, V>(entries));
  }
  // True when the pair was present and has been removed.
  StorageResult<bool> remove(const KeyArg& key, const ValueArg& value) {
    return raw_.remove(encode<K>(key), encode<V>(value));
  }
  StorageResult<MultimapValue<V>> get(const KeyArg& key) const {
    return MultimapValue<V>(TRY(raw_.get(encode<K>(key))));
  }

  // The number of (key, value) pairs.
  uint64_t len() const { return raw_.count(); }
  const std::string& name() const { return name_; }
  const std::optional<BtreeHeader>& root() const { return raw_.root(); }
  bool change_failed() const { return raw_.change_failed(); }

 private:
  std::string name_;
  TableOwner* owner_;
  RawMultimapTable raw_;
};

// One key's stored value collection as a key range meets it. The
// collection is only read (and checked) when values() is asked for, so
// walking past keys costs no decoding and a damaged collection fails only
// the reader that wants its values.
template <StoredKey V>
class MultimapCollection {
 public:
  // `entry` is the key's entry in the outer tree.
  MultimapCollection(EntryGuard entry, TransactionGuardRef guard, std::shared_ptr<TransactionalMemory> mem,
                     const MultimapShape& shape)
      : entry_(std::move(entry)), guard_(std::move(guard)), mem_(std::move(mem)), shape_(shape) {}

  // The key's values, ascending; fails on a damaged collection.
  StorageResult<MultimapValue<V>> values() const {
    return MultimapValue<V>(TRY(collection_iter(entry_.value_guard(), guard_, mem_, shape_)));
  }

 private:
  EntryGuard entry_;
  TransactionGuardRef guard_;
  std::shared_ptr<TransactionalMemory> mem_;
  MultimapShape shape_;
};

// The keys of a key range of a multimap table in ascending order, each with
// its value collection; a forward cursor for walking many keys without a
// descent from the root per key.
template <StoredKey K, StoredKey V>
class MultimapRange {
 public:
  using Item = std::pair<AccessGuard<K>, MultimapCollection<V>>;

  MultimapRange(BtreeRangeIter outer, TransactionGuardRef guard, std::shared_ptr<TransactionalMemory> mem,
                MultimapShape shape)
      : outer_(std::move(outer)), guard_(std::move(guard)), mem_(std::move(mem)), shape_(shape) {}

  // The next key and its collection; none when the range is done.
  StorageResult<std::optional<Item>> next() {
    auto entry = TRY(outer_.next());
    if (!entry) return std::optional<Item>();
    AccessGuard<K> key(entry->key_guard());
    return std::optional<Item>(Item(std::move(key), MultimapCollection<V>(std::move(*entry), guard_, mem_, shape_)));
  }
  // Moves the front to the first key >= key, never backwards, as Range::seek.
  StorageResult<void> seek(const typename Value<K>::Decoded& key) {
    return outer_.seek(Value<K>::as_bytes(key));
  }

 private:
  BtreeRangeIter outer_;
  TransactionGuardRef guard_;
  std::shared_ptr<TransactionalMemory> mem_;
  MultimapShape shape_;
};

template <StoredKey K, StoredKey V>
class ReadOnlyMultimapTable {
 public:
  using KeyArg = typename Value<K>::Decoded;

  // Reads the outer tree's root page now.
  static StorageResult<ReadOnlyMultimapTable> create(std::optional<BtreeHeader> root,
                                                     uint64_t count, CacheHint hint,
                                                     TransactionGuardRef guard,
                                                     std::shared_ptr<TransactionalMemory> mem) {
    MultimapShape shape = multimap_shape_of<K, V>();
    BtreeView outer = TRY(BtreeView::create(root, hint, guard, mem, shape.outer));
    return ReadOnlyMultimapTable(std::move(outer), count, std::move(guard), std::move(mem), shape);
  }

  StorageResult<MultimapValue<V>> get(const KeyArg& key) const {
    if (outer_.header()) {
      auto collection = TRY(outer_.get(Value<K>::as_bytes(key)));
      if (collection) {
        return MultimapValue<V>(TRY(collection_iter(std::move(*collection), guard_, mem_, shape_)));
      }
    }
    return MultimapValue<V>(TRY(empty_values(mem_, shape_, guard_)));
  }

  // The keys within `bounds`, ascending, each with its values.
  StorageResult<MultimapRange<K, V>> range(const RangeBounds& bounds) const {
    BtreeRangeIter inner =
        TRY(BtreeRangeIter::create(bounds, outer_.header(), mem_, outer_.hint(), shape_.outer));
    return MultimapRange<K, V>(std::move(inner), guard_, mem_, shape_);
  }

  // Looks up every key of `keys` (ascending, repeats allowed) in one walk
  // down the outer tree, as ReadOnlyTable::get_sorted does, and calls
  // visit(i, value) for each value of each present key i, decoded, keys in
  // list order and each key's values ascending. visit answers false to end
  // the walk early (the walk then succeeds). A damaged collection or value
  // fails the walk.
  template <class Visit>
  StorageResult<void> get_sorted(std::span<const KeyArg> keys, Visit&& visit, SortedGetReads reads = {}) const {
    class Keys final : public TypedSortedKeys<K> {
     public:
      Keys(const ReadOnlyMultimapTable& table, std::span<const KeyArg> keys, Visit& visit)
          : TypedSortedKeys<K>(keys), table_(table), visit_(visit) {}
      StorageResult<bool> found(size_t i, ByteView collection) override {
        return for_each_collection_value(collection, table_.guard_, table_.mem_, table_.shape_,
                                         [&](ByteView value) -> StorageResult<bool> {
                                           return bool(visit_(i, TRY(Value<V>::from_bytes(value))));
                                         });
      }

     private:
      const ReadOnlyMultimapTable& table_;
      Visit& visit_;
    };
    if (!outer_.header()) return {};
    Keys adapter(*this, keys, visit);
    return btree_get_sorted(*outer_.mem(), outer_.header(), outer_.hint(), outer_.shape(), adapter, reads);
  }

  uint64_t len() const { return count_; }

 private:
  ReadOnlyMultimapTable(BtreeView outer, uint64_t count, TransactionGuardRef guard,
                        std::shared_ptr<TransactionalMemory> mem, MultimapShape shape)
      : outer_(std::move(outer)),
        count_(count),
        guard_(std::move(guard)),
        mem_(std::move(mem)),
        shape_(shape) {}

  BtreeView outer_;
  uint64_t count_;
  TransactionGuardRef guard_;
  std::shared_ptr<TransactionalMemory> mem_;
  MultimapShape shape_;
};

}  // namespace zelk
