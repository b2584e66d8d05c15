// Range iteration over a table: the entries whose keys fall in a range, from
// the front (ascending), from the back (descending) or both at once, each
// entry once. Items pair a key guard and a value guard on the same leaf page;
// both stay readable after the range is gone. The range keeps its
// transaction's guard, so the snapshot's pages stay in use while it lives.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "zelk/error.h"
#include "zelk/tree_store/access_guard.h"
#include "zelk/tree_store/btree.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/types.h"

namespace zelk {

template <StoredKey K, StoredValue V>
class Range {
 public:
  using Item = std::pair<AccessGuard<K>, AccessGuard<V>>;

  Range(BtreeRangeIter inner, TransactionGuardRef guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}

  // The next entry in ascending key order; none when the range is done.
  StorageResult<std::optional<Item>> next() { return item(inner_.next()); }
  // The next entry in descending key order; none when the range is done.
  StorageResult<std::optional<Item>> next_back() { return item(inner_.next_back()); }

  // Moves the front to the first entry whose key is >= key, so that next()
  // yields it; never backwards: a key at or before the front's next entry
  // changes nothing, and no entry already yielded (from either end) comes
  // back. Cheap when the key falls in the front's current leaf, else one
  // descent from the root. For merge joins of sorted keys against a table.
  StorageResult<void> seek(const typename Value<K>::Decoded& key) {
    ByteString bytes = Value<K>::as_bytes(key);
    return inner_.seek(bytes);
  }

  // Hands every value not yielded yet, in ascending key order, to f,
  // decoded; a stored leaf at a time, with no guard per entry, for walks
  // over hundreds of thousands of entries. The front then stands at the
  // end. A value that does not decode ends the walk with that error.
  template <class F>
  StorageResult<void> for_each_value(F&& f) {
    for (;;) {
      auto run = TRY(inner_.next_leaf_run());
      if (!run) return {};
      LeafAccessor leaf(run->page.memory(), inner_.shape().key_width, inner_.shape().value_width);
      for (size_t i = run->first; i < run->end; ++i) {
        auto entry = leaf.entry(i);
        if (!entry) return base::fail(StorageError::corrupted("a leaf entry lies outside its page"));
        f(TRY(Value<V>::from_bytes(entry->second)));
      }
    }
  }

  // Skips n entries from the front. Gives 0 when all n were there, else the
  // number of steps left over. A failure counts as a skipped entry.
  size_t advance_by(size_t n) { return advance(n, false); }
  size_t advance_back_by(size_t n) { return advance(n, true); }

  // The same skips, for callers that must tell a range that ended from a
  // page that could not be read: a failed step is the call's error (and, as
  // for every failed step, the end of the range).
  StorageResult<size_t> checked_advance_by(size_t n) { return checked_advance(n, false); }
  StorageResult<size_t> checked_advance_back_by(size_t n) { return checked_advance(n, true); }

 private:
  static StorageResult<std::optional<Item>> item(StorageResult<std::optional<EntryGuard>> entry) {
    if (!entry) return base::fail(std::move(entry).error());
    if (!*entry) return std::optional<Item>();
    // Built in place: a guard is a large object, and the moves through the
    // layers of wrappers cost as much as reading the entry.
    // (The key guard first: the value guard takes over the entry's page.)
    EntryGuard& e = **entry;
    RawGuard key = e.key_guard();
    return StorageResult<std::optional<Item>>(std::in_place, std::in_place, std::piecewise_construct,
                                              std::forward_as_tuple(std::move(key)),
                                              std::forward_as_tuple(std::move(e).value_guard()));
  }

  size_t advance(size_t n, bool back) {
    for (size_t i = 0; i < n; ++i) {
      auto step = inner_.skip(back);
      if (step && !*step) return n - i;
    }
    return 0;
  }

  StorageResult<size_t> checked_advance(size_t n, bool back) {
    for (size_t i = 0; i < n; ++i) {
      if (!TRY(inner_.skip(back))) return n - i;
    }
    return size_t{0};
  }

  BtreeRangeIter inner_;
  TransactionGuardRef guard_;
};

// Removes, and yields, the entries of a range of a writable table that its
// predicate accepts, in ascending key order. The pages the removals free are
// settled when the iterator ends.
template <StoredKey K, StoredValue V>
class ExtractIf {
 public:
  using Item = std::pair<AccessGuard<K>, AccessGuard<V>>;

  explicit ExtractIf(BtreeExtractIf inner) : inner_(std::move(inner)) {}

  StorageResult<std::optional<Item>> next() {
    auto entry = TRY(inner_.next());
    if (!entry) return std::optional<Item>();
    return std::optional<Item>(
        Item(AccessGuard<K>(entry->key_guard()), AccessGuard<V>(entry->value_guard())));
  }

 private:
  BtreeExtractIf inner_;
};

}  // namespace zelk
