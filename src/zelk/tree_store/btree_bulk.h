// Bulk merge of a sorted run of entries into one copy-on-write B-tree. The
// tree is descended once per leaf the run touches: the run's entries under
// that leaf are merged with the leaf's own and written as new leaves packed
// close to full, and every branch above a changed child is rebuilt once with
// all of its new children (split into several branches when they no longer
// fit one) up to the root, which gains levels when it overflows. A row then
// costs its share of one leaf write instead of a root-to-leaf copy of its
// own, which is what a batch import of millions of rows needs.
//
// Neighbouring leaves of one branch that the run all changes are rewritten
// as one stream: their entries, old and new, are packed into full leaves
// and only the last few leaves of the stream are filled evenly. Random keys (a
// hash index) touch nearly every leaf of every batch, and splitting each
// leaf on its own left them all half to two thirds full: more pages to
// write, checksum and read back at the next batch. A leaf changed alone
// among unchanged neighbours is spread evenly over the fewest pages, so
// later inserts around it find room; leaves on the right edge of the tree
// are filled completely, so a run appended past the last key leaves full
// leaves behind. A branch keeps at least two children: a stream that
// replaces all of a branch's leaves writes at least two.
//
// Replaced pages are released as the single-entry mutator releases them:
// freed at once when the running transaction wrote them, listed for the
// commit otherwise, and only once every entry read from them is written.
// A new page's checksum is taken as it is written when nothing below it is
// left for the commit to settle: a leaf whose values are all settled, and
// a branch whose children all carry final checksums. The page manager
// notes it, and the page stands in its parent (or the root header) with
// it, so the commit's walk stops there instead of reading back pages the
// write buffer may have written out long before. Any other new page stands
// with PENDING_CHECKSUM until the commit finalises it. A noted page loses
// its note when it is opened for writing again, and every change below a
// page that carries a final checksum opens the page, so a note never
// outlives the bytes it was taken from.
//
// A merge told to split runs the subtrees under a branch whose children
// are branches side by side on the data-parallel pool, each part with a
// state of its own; the tree it writes is the one a merge on one thread
// writes, but for the page numbers. Streams never cross a bottom branch,
// so no part needs another's entries.
//
// The leaves a merge writes span 2^kBulkLeafOrder pages (a block of
// higher order, as a large value gets), not one: scattered keys reach
// every leaf of a large table at every batch, and what is paid per page
// (a read, an allocation, a buffer, a release) outweighed the bytes. Every
// reader takes leaves of any order, and a single insert splits such a leaf
// as it splits any leaf over a page. A stream that changes only a small
// share of its entries (away from the right edge) is the exception: it is
// written on one-page leaves, so that the next batch's few keys there
// rewrite a page each, not the whole large leaf. Position occurrences met
// again in later batches are such keys; with large leaves they rewrote
// most of their table at every batch.
//
// The merge holds no copy of the run, and of the entries bound for new
// leaves only a window of a few leaves: on this store's hosts every
// first touch of fresh memory costs a page fault, and a run of a million
// rows copied whole cost more than writing its leaves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/error.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/tree_shape.h"
#include "zelk/types.h"

namespace zelk {

// The order of the blocks a bulk merge writes its leaves on.
inline constexpr uint8_t kBulkLeafOrder = 4;

class TransactionalMemory;

// One entry of a run: encoded key and value.
using SortedEntry = std::pair<ByteView, ByteView>;

// A run of encoded entries, read where its owner keeps them.
class SortedRun {
 public:
  virtual size_t size() const = 0;
  virtual ByteView key(size_t i) const = 0;
  virtual ByteView value(size_t i) const = 0;

 protected:
  ~SortedRun() = default;
};

// A run over encoded pairs.
class SpanRun final : public SortedRun {
 public:
  explicit SpanRun(std::span<const SortedEntry> entries) : entries_(entries) {}
  size_t size() const override { return entries_.size(); }
  ByteView key(size_t i) const override { return entries_[i].first; }
  ByteView value(size_t i) const override { return entries_[i].second; }

 private:
  std::span<const SortedEntry> entries_;
};

// Chooses what run entry `index` stores, given the value stored under its
// key (none for a new key; the bytes live only during the call). Appends
// the new value to `out` and gives true, or gives false to keep the stored
// value (allowed only when there is one).
using BulkValueFn =
    std::function<StorageResult<bool>(size_t index, std::optional<ByteView> stored, ByteString& out)>;

// Makes the value function of one part of a split merge; the pages that
// part frees are listed in `freed`, which outlives every call of the
// function. Called from the pool's threads, several at a time.
using BulkPartValueFn = std::function<BulkValueFn(std::vector<PageNumber>& freed)>;

// The state of one bulk merge into one tree; built for one call of merge().
class BulkMerge {
 public:
  BulkMerge(std::optional<BtreeHeader>& root, std::shared_ptr<TransactionalMemory> mem,
            std::vector<PageNumber>& freed_pages, std::shared_ptr<SharedPageTracker> page_tracker,
            TreeShape shape);

  // Stores every entry of `run`, whose keys are strictly ascending in the
  // tree's order (checked: a run out of order is a broken invariant of the
  // caller and changes nothing). A stored key takes the run's value, or with
  // `value_fn` the value it chooses. The root header, entry count included,
  // changes only on success; a leaf none of whose entries changes is kept.
  StorageResult<void> merge(const SortedRun& run, const BulkValueFn* value_fn = nullptr);

  // New keys the last merge added.
  uint64_t added_keys() const { return added_; }

  // Whether a value leaves nothing for the commit to settle. Each new leaf
  // whose values all pass (every leaf when no test is given) gets its
  // checksum noted with the page manager as it is written. A multimap's
  // outer tree passes inline sets and value sub-trees whose headers carry
  // their final checksums.
  using ValueSettled = bool (*)(const TransactionalMemory& mem, ByteView value);
  void note_leaves_when(ValueSettled settled) { settled_ = settled; }

  // Tells the merge whether the transaction tracks the pages it allocates,
  // as its caller has found already, so that it need not ask under the
  // tracker's lock: a multimap merge runs one merge per value sub-tree.
  void assume_tracking(bool tracking) {
    tracking_ = tracking;
    tracking_known_ = true;
  }

  // Lets the merge split its work over the pool's threads. Each part's
  // value function comes from `make`; without one, the merge's own value
  // function, if any, is called from several threads at a time.
  void split(BulkPartValueFn make = {}) {
    split_ = true;
    make_value_fn_ = std::move(make);
  }

 private:
  struct Part;

  // The pages that replace one subtree, left to right, with the last key
  // of each page but the last as separators; unchanged when nothing in the
  // subtree changed (then `pages` is the subtree's own root).
  struct Level {
    std::vector<std::pair<PageNumber, Checksum>> pages;
    std::vector<ByteString> separators;
    bool changed = false;
  };
  // One entry bound for a new leaf. A value chosen by value_fn sits in the
  // arena, which may move until the entry is written.
  struct Item {
    ByteView key;
    ByteView value;
    size_t arena_offset;
    size_t arena_length;
  };
  // A stored leaf that holds one entry filling a page on its own: when the
  // entry stays as it is, the page stays too rather than being copied.
  struct Reuse {
    size_t item;
    PageNumber page;
    Checksum checksum;
  };

  // A stored leaf whose entries went into the stream: its page goes once
  // every entry read from it is written (`end` counts the stream's items
  // up to its last), unless the stream kept the page itself.
  struct OldLeaf {
    PageImpl page;
    bool kept;
    size_t end;
  };

  // Merges the root, a leaf or a branch.
  StorageResult<Level> merge_root(PageNumber number, Checksum checksum, size_t n);
  // Merges the run's entries lo..hi into the subtree of a branch page;
  // consecutive leaf children that change share one stream.
  StorageResult<Level> merge_branch(PageImpl page, Checksum checksum, size_t lo, size_t hi,
                                    bool rightmost);
  // A child of a branch and the run's entries lo..hi under it.
  struct ChildRun {
    size_t child;
    PageNumber page;
    Checksum checksum;
    size_t lo, hi;
  };
  // Merges the branch children `runs` side by side, one part each; their
  // levels go to `levels` in the same order. `first_page` is the first
  // child's page, read already.
  StorageResult<void> merge_parts(const std::vector<ChildRun>& runs, PageImpl first_page, bool rightmost,
                                  size_t last_child, std::vector<Level>& levels);

  // The stream of entries bound for new leaves: begin_stream starts it,
  // add_leaf merges one stored leaf (and the run's entries under it) into
  // it, add_new adds a new key, and finish_stream writes the rest.
  void begin_stream();
  // Whether the leaf changed. An unchanged leaf leaves the stream as it was
  // and its page is not touched.
  StorageResult<bool> add_leaf(PageImpl page, Checksum checksum, size_t lo, size_t hi,
                               bool rightmost);
  StorageResult<void> add_new(size_t index);
  StorageResult<void> add_item(Item item);
  // Writes the rest of the stream; `at_least_two` when its pages are to be
  // a branch's only children.
  StorageResult<Level> finish_stream(bool at_least_two);
  // Writes pages from the front of the window: all of it when `last`,
  // else full pages while a tail of a few pages stays for the last ones.
  StorageResult<void> write_window(bool last);
  // Releases the stored leaves whose entries are all written.
  void release_written_leaves();
  // The stored page kept for item `item`, if any.
  const Reuse* reuse_at(size_t item) const;
  // Writes items first..end as a new leaf: its page and checksum (final
  // when its values are settled, else PENDING_CHECKSUM).
  StorageResult<std::pair<PageNumber, Checksum>> write_leaf(size_t first, size_t end);
  // A new page of at least `bytes` bytes for a leaf, recorded in the
  // tracker. Single pages come from runs of neighbouring pages reserved
  // for this merge once it has written a few.
  StorageResult<PageMut> new_leaf_page(size_t bytes);
  // Gives back the reserved pages the merge did not use.
  void release_reserved();
  // Calls release_reserved on leaving its scope, however the merge ends.
  struct ReleaseReserved {
    BulkMerge& merge;
    ~ReleaseReserved() { merge.release_reserved(); }
  };

  StorageResult<Level> write_branches(const std::vector<std::pair<PageNumber, Checksum>>& children,
                                      const std::vector<ByteView>& separators, bool full);
  // Writes children first..end as a new branch: its page and checksum
  // (final when theirs all are, else PENDING_CHECKSUM).
  StorageResult<std::pair<PageNumber, Checksum>> write_branch(
      const std::vector<std::pair<PageNumber, Checksum>>& children,
      const std::vector<ByteView>& separators, size_t first, size_t end);
  // A branch's checksum, noted, once every child carries a final one;
  // PENDING_CHECKSUM otherwise.
  StorageResult<Checksum> settle_branch(ByteView page, PageNumber number);
  // The first index in lo..hi whose key sorts after `bound`.
  size_t run_upper_bound(size_t lo, size_t hi, ByteView bound) const;
  size_t item_bytes(const Item& item) const;
  bool editable(PageNumber page) const;
  void track(PageNumber page);
  void release(PageNumber page);
  // Calls free(policy) with the policy pages are freed under: the
  // tracker's, with its lock held, or none when the transaction tracks
  // nothing.
  template <class Free>
  void with_policy(Free free);

  std::optional<BtreeHeader>& root_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::vector<PageNumber>& freed_pages_;
  std::shared_ptr<SharedPageTracker> page_tracker_;
  TreeShape shape_;
  size_t page_size_;
  size_t leaf_bytes_;  // what a new leaf may hold, header included

  const SortedRun* run_ = nullptr;
  const BulkValueFn* value_fn_ = nullptr;
  bool split_ = false;
  BulkPartValueFn make_value_fn_;
  // Whether the transaction records the pages it allocates.
  bool tracking_ = true;
  bool tracking_known_ = false;
  uint64_t added_ = 0;

  // The entries of the stored leaf being merged.
  std::vector<SortedEntry> stored_;
  // The window of the stream being written; items_base_ counts the items
  // written before its first.
  std::vector<Item> items_;
  size_t items_base_ = 0;
  ByteString arena_;
  std::vector<size_t> sizes_;
  size_t window_bytes_ = 0;
  // Whether the stream's last pages fill completely (the right edge).
  bool full_ = false;
  // Whether the leaf being merged changed.
  bool changed_ = false;
  // Entries the stream has added or replaced so far, and whether it writes
  // page-sized leaves (decided at its first window).
  size_t stream_changes_ = 0;
  std::optional<bool> sparse_;
  // The last window must make two pages of what would fit one.
  bool at_least_two_ = false;
  ValueSettled settled_ = nullptr;
  // By ascending item.
  std::vector<Reuse> reuse_;
  std::vector<OldLeaf> old_leaves_;
  size_t old_front_ = 0;
  Level written_;
  // Reserved single pages, taken from the back; leaf pages written so far.
  std::vector<PageNumber> reserved_;
  size_t leaves_written_ = 0;
};

}  // namespace zelk
