// The writable handle of one B-tree inside the write transaction. It holds
// no pages: only the tree's root header and the transaction's shared
// services. Changes run the copy-on-write machinery of btree_mutator.h, reads
// go through a fresh read-only view. Before the transaction commits, the
// owner has the checksum placeholders replaced (finalize_dirty_checksums)
// and stores the root header where the tree is registered.
//
// A change that fails part-way may already have given back pages that the
// unchanged root still reaches. The handle then refuses every further use
// and, above all, refuses to finalize, so such a tree can never reach a
// commit; the transaction can only be aborted, which gives back all of its
// pages anyway.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/error.h"
#include "zelk/tree_store/access_guard.h"
#include "zelk/tree_store/btree.h"
#include "zelk/tree_store/btree_bulk.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/btree_mutator.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/tree_shape.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;

using WritableValueGuard = ValueWriteGuard;

// A tree without key and value types: enough for the checksum walks over the
// pages this transaction wrote.
class UntypedBtreeMut {
 public:
  using LeafVisitor = std::function<StorageResult<void>(PageMut& leaf)>;

  UntypedBtreeMut(std::optional<BtreeHeader> root, std::optional<size_t> key_width,
                  std::optional<size_t> value_width, std::shared_ptr<TransactionalMemory> mem)
      : root_(root), key_width_(key_width), value_width_(value_width), mem_(std::move(mem)) {}

  // Checksums of the dirty subtree under a dirty page, written into its
  // branches; gives the page's own checksum. Subtrees are summed side by
  // side on the data-parallel pool.
  StorageResult<Checksum> finalize_dirty_checksums_helper(PageNumber page);
  // Calls the visitor for every dirty leaf but those with a final checksum
  // noted (finished, nothing below them left to settle). Leaves under
  // different branches are visited side by side, in no set order: the
  // visitor may only change the leaf it is given.
  StorageResult<void> dirty_leaf_visitor(const LeafVisitor& visitor);
  StorageResult<void> dirty_leaf_visitor_helper(PageNumber page, const LeafVisitor& visitor);

  const std::optional<BtreeHeader>& root() const { return root_; }

 private:
  std::optional<BtreeHeader> root_;
  std::optional<size_t> key_width_;
  std::optional<size_t> value_width_;
  std::shared_ptr<TransactionalMemory> mem_;
};

// The untyped writable handle; BtreeMut<K, V> is a typed face on it.
class RawBtreeMut {
 public:
  RawBtreeMut(std::optional<BtreeHeader> root, TransactionGuardRef guard,
              std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<FreedPageList> freed_pages,
              std::shared_ptr<SharedPageTracker> page_tracker, TreeShape shape);

  StorageResult<std::optional<RawGuard>> insert(ByteView key, ByteView value);
  // The same insert for a caller that does not want the previous value:
  // true when the key was present.
  StorageResult<bool> put(ByteView key, ByteView value);
  // Changes the value of a present key in place when it lies in the leaf of
  // the last insert (see MutateHelper::update_on_path); none, with nothing
  // changed, when the caller must take the usual way.
  StorageResult<std::optional<InPlaceUpdate>> update_in_leaf(ByteView key, InPlaceUpdater updater,
                                                             void* context,
                                                             ByteString& replacement);
  // The stored value of the key, none when absent.
  StorageResult<std::optional<RawGuard>> get(ByteView key) const;
  StorageResult<std::optional<RawGuard>> remove(ByteView key);
  // Stores a run of entries with strictly ascending keys in one bulk merge
  // (btree_bulk.h); a stored key takes the run's value.
  StorageResult<void> insert_sorted(const SortedRun& run);
  StorageResult<void> insert_sorted(std::span<const SortedEntry> run) {
    return insert_sorted(SpanRun(run));
  }
  StorageResult<ValueWriteGuard> insert_reserve(ByteView key, size_t length);
  StorageResult<void> insert_inplace(ByteView key, ByteView value);
  StorageResult<BtreeView> read_tree() const;
  StorageResult<BtreeRangeIter> range(const RangeBounds& bounds) const;
  StorageResult<BtreeExtractIf> extract_from_if(const RangeBounds& bounds,
                                                BtreeExtractIf::Predicate predicate);
  StorageResult<std::optional<BtreeHeader>> finalize_dirty_checksums();

  const std::optional<BtreeHeader>& get_root() const { return root_; }
  // Installs a root header the owner computed elsewhere (the multimap
  // checksum walk); only on a handle whose changes all succeeded.
  void set_root(std::optional<BtreeHeader> root) {
    root_ = root;
    forget_path();
  }
  uint64_t len() const { return root_ ? root_->length : 0; }
  // A change failed part-way; the tree must not be committed.
  bool change_failed() const { return failed_; }
  const TreeShape& shape() const { return shape_; }
  const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }

  // The leaf of the last insert and its key range while it still describes
  // the tree, else null (tests).
  const LeafPath* leaf_path() const { return current_path(); }

 private:
  StorageResult<void> usable() const;
  StorageResult<MutateHelper::PathInsert> insert_keeping(ByteView key, ByteView value,
                                                         bool keep_previous);
  // The recorded leaf path when it still describes the tree: recorded by
  // the last insert through this handle, and the root header unchanged
  // since (a change made through another object, such as an extracting
  // iterator, changes at least the entry count).
  const LeafPath* current_path() const;
  void forget_path() { path_root_.reset(); }

  std::optional<BtreeHeader> root_;
  // Where the last insert put its key, and the root header right after it;
  // every change other than an insert through this handle drops it. A bulk
  // load in key order then finds its leaf without walking from the root.
  LeafPath path_;
  std::optional<BtreeHeader> path_root_;
  TransactionGuardRef guard_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<SharedPageTracker> page_tracker_;
  TreeShape shape_;
  bool failed_ = false;
};

// Bounds of a typed key range, in stored bytes.
template <StoredKey K>
struct KeyRange {
  using Arg = typename Value<K>::Decoded;
  static RangeBounds all() { return RangeBounds::all(); }
  static RangeBounds from(const Arg& a) { return RangeBounds::from(Value<K>::as_bytes(a)); }
  static RangeBounds below(const Arg& b) { return RangeBounds::below(Value<K>::as_bytes(b)); }
  static RangeBounds up_to(const Arg& b) { return RangeBounds::up_to(Value<K>::as_bytes(b)); }
  static RangeBounds between(const Arg& a, const Arg& b) {
    return RangeBounds::between(Value<K>::as_bytes(a), Value<K>::as_bytes(b));
  }
  static RangeBounds between_inclusive(const Arg& a, const Arg& b) {
    return RangeBounds::between_inclusive(Value<K>::as_bytes(a), Value<K>::as_bytes(b));
  }
};

// The writable handle of a tree with key type K and value type V.
template <StoredKey K, StoredValue V>
class BtreeMut {
 public:
  using KeyArg = typename Value<K>::Decoded;
  using ValueArg = typename Value<V>::Decoded;

  BtreeMut(std::optional<BtreeHeader> root, TransactionGuardRef guard,
           std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<FreedPageList> freed_pages,
           std::shared_ptr<SharedPageTracker> page_tracker)
      : raw_(root, std::move(guard), std::move(mem), std::move(freed_pages),
             std::move(page_tracker), shape_of<K, V>()) {}

  // Stores the pair; gives the previous value, none for a new key.
  StorageResult<std::optional<AccessGuard<V>>> insert(const KeyArg& key, const ValueArg& value) {
    return typed(raw_.insert(encode<K>(key), encode<V>(value)));
  }
  // Removes the key; gives its value, none when absent. The guard may hold
  // the leaf checked out for writing (the entry leaves it on release):
  // release it before any other use of this tree.
  StorageResult<std::optional<AccessGuard<V>>> remove(const KeyArg& key) {
    return typed(raw_.remove(encode<K>(key)));
  }
  // Stores a run of encoded entries, keys strictly ascending in K's order;
  // the same as inserting them one by one.
  StorageResult<void> insert_sorted(const SortedRun& run) { return raw_.insert_sorted(run); }
  StorageResult<void> insert_sorted(std::span<const SortedEntry> run) {
    return raw_.insert_sorted(run);
  }
  StorageResult<std::optional<AccessGuard<V>>> get(const KeyArg& key) const {
    return typed(raw_.get(encode<K>(key)));
  }
  StorageResult<std::optional<std::pair<AccessGuard<K>, AccessGuard<V>>>> last() const {
    Btree<K, V> view = TRY(read_tree());
    return view.last();
  }
  StorageResult<BtreeRangeIter> range(const RangeBounds& bounds) const { return raw_.range(bounds); }
  // Removes, and yields, the entries of the range the predicate accepts.
  StorageResult<BtreeExtractIf> extract_from_if(
      const RangeBounds& bounds,
      std::function<bool(const KeyArg&, const ValueArg&)> predicate = nullptr) {
    BtreeExtractIf::Predicate raw;
    if (predicate) {
      raw = [predicate = std::move(predicate)](ByteView k, ByteView v) {
        auto key = Value<K>::from_bytes(k);
        auto value = Value<V>::from_bytes(v);
        return key && value && predicate(*key, *value);
      };
    }
    return raw_.extract_from_if(bounds, std::move(raw));
  }
  // Reserves a zero-filled value of `length` (at least 8) bytes under the key
  // and gives writable access to it.
  StorageResult<WritableValueGuard> insert_reserve(const KeyArg& key, size_t length) {
    return raw_.insert_reserve(encode<K>(key), length);
  }
  // Overwrites a present value on a path this transaction allocated with one
  // no longer than it.
  StorageResult<void> insert_inplace(const KeyArg& key, const ValueArg& value) {
    return raw_.insert_inplace(encode<K>(key), encode<V>(value));
  }
  StorageResult<Btree<K, V>> read_tree() const {
    return Btree<K, V>::from_view(TRY(raw_.read_tree()));
  }
  StorageResult<std::optional<BtreeHeader>> finalize_dirty_checksums() {
    return raw_.finalize_dirty_checksums();
  }

  const std::optional<BtreeHeader>& get_root() const { return raw_.get_root(); }
  uint64_t len() const { return raw_.len(); }
  bool change_failed() const { return raw_.change_failed(); }
  RawBtreeMut& raw() { return raw_; }

 private:
  static StorageResult<std::optional<AccessGuard<V>>> typed(
      StorageResult<std::optional<RawGuard>> r) {
    if (!r) return base::fail(std::move(r).error());
    if (!*r) return std::optional<AccessGuard<V>>();
    return std::optional<AccessGuard<V>>(AccessGuard<V>(std::move(**r)));
  }

  RawBtreeMut raw_;
};

}  // namespace zelk
