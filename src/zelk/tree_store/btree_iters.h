// Iteration over one B-tree: key ranges in both directions, every page of a
// tree, and removal of entries while walking a range.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zelk/error.h"
#include "zelk/tree_store/access_guard.h"
#include "zelk/tree_store/btree_mutator.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/page_store/cached_file.h"
#include "zelk/tree_store/tree_shape.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;

// One cursor position: a leaf and the entry it stands on, or a branch and the
// child it descends into next in its direction of travel. The parent chain
// leads up towards the root; a branch whose last child in the direction of
// travel has been entered is left out of it.
struct RangeIterState {
  RangeIterState(PageImpl page, bool leaf, size_t index, size_t count,
                 std::unique_ptr<RangeIterState> parent)
      : page(std::move(page)), leaf(leaf), index(index), count(count), parent(std::move(parent)) {}

  PageImpl page;
  bool leaf = true;
  size_t index = 0;
  size_t count = 0;  // entries of a leaf, keys of a branch
  std::unique_ptr<RangeIterState> parent;

  // The position after this one in the given direction, or none.
  static StorageResult<std::optional<RangeIterState>> next(RangeIterState state, bool reverse,
                                                           TransactionalMemory& mem, CacheHint hint,
                                                           const TreeShape& shape);
};

// An entry yielded by an iterator: the leaf page and the byte ranges of the
// key and the value inside it.
class EntryGuard {
 public:
  EntryGuard(PageImpl page, std::pair<size_t, size_t> key, std::pair<size_t, size_t> value)
      : page_(std::move(page)), key_(key), value_(value) {}

  ByteView key() const { return page_.memory().subspan(key_.first, key_.second - key_.first); }
  ByteView value() const {
    return page_.memory().subspan(value_.first, value_.second - value_.first);
  }
  RawGuard key_guard() const { return RawGuard::on_page(page_, key_.first, key_.second - key_.first); }
  RawGuard value_guard() const& {
    return RawGuard::on_page(page_, value_.first, value_.second - value_.first);
  }
  // The value guard taking over this entry's page.
  RawGuard value_guard() && {
    return RawGuard::on_page(std::move(page_), value_.first, value_.second - value_.first);
  }
  const PageImpl& page() const { return page_; }

 private:
  PageImpl page_;
  std::pair<size_t, size_t> key_;
  std::pair<size_t, size_t> value_;
};

// A key range in stored key bytes. The start is included; the end is
// included or excluded.
struct RangeBounds {
  std::optional<ByteString> start;
  std::optional<ByteString> end;
  bool end_inclusive = false;

  static RangeBounds all() { return {}; }
  static RangeBounds from(ByteString start) { return {std::move(start), std::nullopt, false}; }
  static RangeBounds below(ByteString end) { return {std::nullopt, std::move(end), false}; }
  static RangeBounds up_to(ByteString end) { return {std::nullopt, std::move(end), true}; }
  static RangeBounds between(ByteString start, ByteString end) {
    return {std::move(start), std::move(end), false};
  }
  static RangeBounds between_inclusive(ByteString start, ByteString end) {
    return {std::move(start), std::move(end), true};
  }
};

// The entries of a key range, ascending from the front and descending from
// the back, in any mix; no entry is yielded twice.
class BtreeRangeIter {
 public:
  // `root` is the tree's root header (none: an empty tree); every page is
  // checked against the checksum recorded for it on the way down.
  static StorageResult<BtreeRangeIter> create(const RangeBounds& range,
                                              std::optional<BtreeHeader> root,
                                              std::shared_ptr<TransactionalMemory> mem,
                                              CacheHint hint, TreeShape shape);

  StorageResult<std::optional<EntryGuard>> next();
  StorageResult<std::optional<EntryGuard>> next_back();
  // Steps over the next entry from the front (or the back) without
  // yielding it: true when there was one, as next() / next_back() would.
  StorageResult<bool> skip(bool reverse);

  // The entries next() would yield next that lie in the front's leaf, taken
  // at once: entry indexes [first, end) of `page`, up to the back when it
  // stands in the same leaf. `keys` spans their keys, stored back to back.
  // The front then stands after them. For long walks that read a run of
  // keys in place.
  struct LeafRun {
    PageImpl page;
    size_t first = 0, end = 0;
    ByteView keys;
  };
  StorageResult<std::optional<LeafRun>> next_leaf_run();
  // The width of every key, when the tree's keys have a fixed one.
  const std::optional<size_t>& key_width() const { return shape_.key_width; }
  const TreeShape& shape() const { return shape_; }

  // Moves the front to the first entry not yet yielded whose key is >= key,
  // so that next() yields it; never backwards (a key at or before the front
  // changes nothing). Reuses the front's leaf when the key falls inside it,
  // otherwise descends once from the root. A failed read ends the range.
  StorageResult<void> seek(ByteView key);

 private:
  BtreeRangeIter(std::shared_ptr<TransactionalMemory> mem, CacheHint hint, TreeShape shape)
      : mem_(std::move(mem)), hint_(hint), shape_(shape) {}

  StorageResult<std::optional<EntryGuard>> step(bool reverse);
  // Moves the cursor of that end onto its next entry; false when the range
  // is done.
  StorageResult<bool> advance(bool reverse);
  // Descends to the first entry of that end when the range has no bound
  // there and the end was not used yet.
  StorageResult<void> start(bool reverse);
  bool met_at_start() const;
  bool met_after_move(bool reverse) const;
  void finish();

  std::optional<RangeIterState> left_;
  std::optional<RangeIterState> right_;
  std::optional<BtreeHeader> deferred_root_;
  std::optional<BtreeHeader> root_;
  bool front_deferred_ = false;
  std::shared_ptr<TransactionalMemory> mem_;
  bool left_inclusive_ = false;
  bool right_inclusive_ = false;
  CacheHint hint_;
  TreeShape shape_;
};

// Every page of a tree, a page before the pages below it, children in key
// order.
class AllPageNumbersBtreeIter {
 public:
  static StorageResult<AllPageNumbersBtreeIter> create(BtreeHeader root, TreeShape shape,
                                                       std::shared_ptr<TransactionalMemory> mem,
                                                       CacheHint hint);
  StorageResult<std::optional<PageNumber>> next();

 private:
  AllPageNumbersBtreeIter(std::optional<RangeIterState> position,
                          std::shared_ptr<TransactionalMemory> mem, CacheHint hint,
                          TreeShape shape)
      : next_(std::move(position)), mem_(std::move(mem)), hint_(hint), shape_(shape) {}

  std::optional<RangeIterState> next_;
  std::shared_ptr<TransactionalMemory> mem_;
  CacheHint hint_;
  TreeShape shape_;
};

// Walks a range of a writable tree and removes the entries a predicate
// accepts, yielding each one. Removals copy pages instead of changing them,
// so the cursors keep reading the old tree; the replaced pages are settled
// when the iterator ends. The tree must not be used otherwise meanwhile.
class BtreeExtractIf {
 public:
  using Predicate = std::function<bool(ByteView key, ByteView value)>;

  BtreeExtractIf(BtreeRangeIter inner, Predicate predicate, std::optional<BtreeHeader>* root,
                 bool* failed, std::shared_ptr<FreedPageList> freed_pages,
                 std::shared_ptr<SharedPageTracker> page_tracker,
                 std::shared_ptr<TransactionalMemory> mem, TreeShape shape);
  BtreeExtractIf(BtreeExtractIf&&) noexcept;
  BtreeExtractIf& operator=(BtreeExtractIf&&) = delete;
  ~BtreeExtractIf();

  StorageResult<std::optional<EntryGuard>> next();

 private:
  void settle() noexcept;

  std::optional<BtreeRangeIter> inner_;
  std::vector<PageNumber> deferred_frees_;
  Predicate predicate_;
  std::optional<BtreeHeader>* root_;
  bool* failed_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<SharedPageTracker> page_tracker_;
  std::shared_ptr<TransactionalMemory> mem_;
  TreeShape shape_;
};

}  // namespace zelk
