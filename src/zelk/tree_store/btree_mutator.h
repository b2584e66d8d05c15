// Copy-on-write insertion, deletion and in-place overwrite in one B-tree.
// A page an earlier commit wrote is never changed: the path from the changed
// leaf to the root is written to new pages, and each replaced page is freed
// at once when this transaction allocated it (and may edit in place), or
// listed to be freed after the commit. Leaves split when their pairs no
// longer fit a page; after a deletion a page below a third of a page merges
// with a neighbour and a branch left with one child gives way to it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/error.h"
#include "zelk/tree_store/access_guard.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/tree_store/tree_shape.h"
#include "zelk/types.h"

namespace zelk {

class TransactionalMemory;
class BranchBuilder;
class LeafAccessor;

// The pages of earlier commits that a transaction's changes made
// unreachable; the commit records them and frees them once no reader can see
// them. Shared by the trees of one write transaction.
struct FreedPageList {
  std::mutex mutex;
  std::vector<PageNumber> pages;

  // Adds pages a bulk merge listed on its own while it ran.
  void add(std::span<const PageNumber> more) {
    std::lock_guard lock(mutex);
    pages.insert(pages.end(), more.begin(), more.end());
  }
};

// The kind (LEAF or BRANCH) of a page the running transaction wrote. Such a
// page never came unchecked from the file, so its kind byte is enough;
// anything else is reported as the damage the full check finds.
StorageResult<uint8_t> own_page_kind(const PageMut& page, const TreeShape& shape);

// Writable access to the bytes of a value just stored; the leaf stays
// checked out of the write buffer while the guard lives.
class ValueWriteGuard {
 public:
  ValueWriteGuard(PageMut page, size_t offset, size_t length)
      : page_(std::move(page)), offset_(offset), length_(length) {}

  std::span<uint8_t> bytes() { return page_.memory_mut().subspan(offset_, length_); }
  ByteView bytes() const { return page_.memory().subspan(offset_, length_); }
  PageNumber page_number() const { return page_.get_page_number(); }
  size_t offset() const { return offset_; }
  size_t length() const { return length_; }

 private:
  PageMut page_;
  size_t offset_;
  size_t length_;
};

// A right-hand page produced by a split, with the key that separates it from
// the page on its left.
struct Sibling {
  ByteString separator;
  PageNumber page;
  Checksum checksum;
};

// Where an insert left its key: the leaf that holds it and the key range the
// branches above give that leaf (lower < key <= upper; an absent bound is
// open). Right after the insert the leaf and every page above it belong to
// the running transaction and their parents record it as pending, so a later
// key in the same range may go straight into the leaf while nothing else
// changes the tree.
struct LeafPath {
  std::optional<PageNumber> leaf;
  ByteString lower;
  ByteString upper;
  bool has_lower = false;
  bool has_upper = false;

  // Whether the key belongs to the leaf's range.
  bool covers(ByteView key, KeyCompare compare) const {
    return (!has_lower || compare(key, lower) > 0) && (!has_upper || compare(key, upper) <= 0);
  }
};

// What an update in place (MutateHelper::update_on_path) makes of a stored
// value: it stays as it is, it is replaced, or the update goes the long way.
enum class InPlaceUpdate : uint8_t { Keep, Replace, Decline };
// Sees the stored value and, for Replace, writes the new one into
// `replacement`. It runs while the leaf is checked out for writing, so it
// must not touch the tree.
using InPlaceUpdater = InPlaceUpdate (*)(void* context, ByteView stored, ByteString& replacement);

// What one insertion step hands to the level above.
struct InsertionResult {
  PageNumber page;
  Checksum checksum;
  std::optional<Sibling> sibling;
  ValueWriteGuard value_guard;
  std::optional<RawGuard> previous;
};

// What one deletion step reports about the subtree it was given.
struct Kept {
  PageNumber page;
  Checksum checksum;
};
struct LeafEmptied {};
struct LeafUnderfull {
  PageImpl page;  // the released leaf's bytes, still readable
  size_t removed_index;
};
struct BranchUnderfull {
  std::vector<std::pair<PageNumber, Checksum>> children;
  std::vector<ByteString> keys;
};
struct BranchCollapsed {
  PageNumber page;
  Checksum checksum;
};
using DeletionResult =
    std::variant<Kept, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed>;

// The state of one update of one tree. Built by the caller for exactly one
// root operation (insert, remove or insert_inplace) and dropped after it.
class MutateHelper {
 public:
  MutateHelper(std::optional<BtreeHeader>& root, bool modify_uncommitted,
               std::shared_ptr<TransactionalMemory> mem, std::vector<PageNumber>& freed_pages,
               std::shared_ptr<SharedPageTracker> page_tracker, TreeShape shape);

  // Stores the pair; gives the previous value (none for a new key) and a
  // writable guard on the stored value. The root header changes only on
  // success. With `path`, records where the key ended up.
  StorageResult<std::pair<std::optional<RawGuard>, ValueWriteGuard>> insert(
      ByteView key, ByteView value, LeafPath* path = nullptr);
  // The same insert done directly on the leaf of `path`, which an insert of
  // this helper's tree recorded with no change of the tree since, when the
  // key lies in its range and the pair fits there in place (the bytes are
  // those the full insert writes). None, with nothing changed, when the
  // short way does not apply. The previous value is copied out only when
  // `keep_previous` is set.
  struct PathInsert {
    bool replaced = false;
    std::optional<RawGuard> previous;
  };
  StorageResult<std::optional<PathInsert>> insert_on_path(const LeafPath& path, ByteView key,
                                                          ByteView value, bool keep_previous);
  // Changes the value of a present key directly in the leaf of `path` (as
  // insert_on_path): the updater decides from the stored value. None, with
  // nothing changed, when the key is not in that leaf, the updater declines
  // or the replacement does not fit there in place.
  StorageResult<std::optional<InPlaceUpdate>> update_on_path(const LeafPath& path, ByteView key,
                                                             InPlaceUpdater updater,
                                                             void* context,
                                                             ByteString& replacement);
  // Removes the key; gives its value, none when absent.
  StorageResult<std::optional<RawGuard>> remove(ByteView key);
  // Overwrites the value of a present key on a path this transaction
  // allocated, with a value no longer than the stored one. Allocates and
  // frees nothing.
  StorageResult<void> insert_inplace(ByteView key, ByteView value);

  // Releases one replaced page: freed at once when this transaction
  // allocated it and in-place editing is allowed, else listed for the commit.
  void conditional_free(PageNumber page);

 private:
  StorageResult<InsertionResult> insert_helper(CheckedPage page, Checksum checksum, ByteView key,
                                               ByteView value);
  StorageResult<InsertionResult> insert_leaf(PageImpl page, Checksum checksum, ByteView key,
                                             ByteView value);
  StorageResult<InsertionResult> insert_branch(PageImpl page, Checksum checksum, ByteView key,
                                               ByteView value);
  using Deleted = std::pair<DeletionResult, std::optional<RawGuard>>;
  StorageResult<Deleted> delete_helper(CheckedPage page, Checksum checksum, ByteView key);
  StorageResult<Deleted> delete_leaf(PageImpl page, Checksum checksum, ByteView key);
  StorageResult<Deleted> delete_branch(PageImpl page, Checksum checksum, ByteView key);
  StorageResult<DeletionResult> finalize_branch_builder(BranchBuilder builder);
  StorageResult<void> insert_inplace_helper(PageMut page, ByteView key, ByteView value);

  bool editable(PageNumber page) const;
  void free_now(PageNumber page);
  // Whether an editable leaf takes the pair in place.
  bool fits_in_place(const LeafAccessor& leaf, PageNumber number, size_t position, bool found,
                     ByteView key, ByteView value) const;

  std::optional<BtreeHeader>& root_;
  bool modify_uncommitted_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::vector<PageNumber>& freed_pages_;
  std::shared_ptr<SharedPageTracker> page_tracker_;
  TreeShape shape_;
  LeafPath* path_ = nullptr;
  // Whether the insert's descent has taken the last child at every level.
  bool rightmost_ = false;
};

}  // namespace zelk
