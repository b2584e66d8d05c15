/*
 * Walks a B-tree with cursors that own their page and a chain of parent branches, so stepping out
 * of a leaf needs no new descent from the root. A range iterator keeps a front and a back cursor,
 * each with a flag saying whether the entry under it is still to be yielded; public calls run any
 * postponed descent first, then advance, which also detects where the two ends meet. The
 * page-number walk drives the same stepping function but looks at the branch positions too.
 * Extraction pulls entries from a range iterator, removes each accepted one through the mutator
 * and holds back replaced page numbers until it ends.
 */
#include "zelk/tree_store/btree_iters.h"

#include "base/le.h"
#include "base/panic.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {
namespace {

using Parent = std::unique_ptr<RangeIterState>;

// A checked page as a cursor position at the given index (see `from_end`).
RangeIterState position_on(CheckedPage checked, bool from_end, Parent parent) {
  // The count is the 16-bit little-endian value at byte 2 of the page, read the same way for
  // leaves and branches: entries for a leaf, keys for a branch.
  size_t count = base::load_u16(checked.page.memory().data() + 2);
  bool leaf = checked.kind == LEAF;
  // A branch with n keys has n + 1 children, so its last child is n, while the last entry of a
  // leaf with n entries is n - 1.
  size_t index = from_end ? (leaf ? count - 1 : count) : 0;
  return RangeIterState(std::move(checked.page), leaf, index, count, std::move(parent));
}

Parent boxed(RangeIterState state) { return std::make_unique<RangeIterState>(std::move(state)); }

// Callers pass an index already moved on to the child to enter next, so a branch popped off the
// parent chain can be used as it is.
Parent branch_at(PageImpl page, size_t index, size_t count, Parent parent) {
  return boxed(RangeIterState(std::move(page), false, index, count, std::move(parent)));
}

// Reads child `index` of a checked branch page, checked against the
// checksum the branch records for it.
StorageResult<CheckedPage> read_child(TransactionalMemory& mem, const PageImpl& page, size_t index,
                                      CacheHint hint, const TreeShape& shape) {
  BranchAccessor branch(page, shape.key_width);
  return read_tree_page(mem, *branch.child_page(index), *branch.child_checksum(index), hint, shape);
}

// Places the front cursor for a start key; the bool becomes its inclusive flag. With entries 10,
// 20, 30, a start of 15 gives index 1 and true, so 20 is yielded first.
StorageResult<std::pair<RangeIterState, bool>> find_iter_left(CheckedPage page, Parent parent,
                                                              ByteView key,
                                                              TransactionalMemory& mem,
                                                              CacheHint hint,
                                                              const TreeShape& shape) {
  while (true) {
    if (page.kind == LEAF) {
      LeafAccessor leaf(page.page.memory(), shape.key_width, shape.value_width);
      size_t n = leaf.num_pairs();
      auto [p, found] = leaf_search(leaf, key, shape);
      if (p < n)
        return std::pair(RangeIterState(std::move(page.page), true, p, n, std::move(parent)), true);
      // Every entry of this leaf is below the key. Standing on the last one with false makes the
      // first advance step off it and reach the next leaf through the parents.
      return std::pair(RangeIterState(std::move(page.page), true, n - 1, n, std::move(parent)), false);
    }
    BranchAccessor branch(page.page.memory(), shape.key_width);
    size_t keys = branch.num_keys();
    auto [c, child] = branch_child_for_key(branch, key, shape);
    CheckedPage next = TRY(read_tree_page(mem, child, *branch.child_checksum(c), hint, shape));
    // Child c is being entered, so the branch waits at c + 1. When c is the last child, the branch
    // is left out and the chain passes straight to its own parent. The child was read first
    // because this line moves the page away.
    if (c < keys) parent = branch_at(std::move(page.page), c + 1, keys, std::move(parent));
    page = std::move(next);
  }
}

// Places the back cursor for an end key, as the mirror of find_iter_left. The cursor may stand on
// an entry outside the range, in which case the flag is false and the back steps down before
// yielding. With entries 10, 20, 30, an end of 25 gives index 2 and false, so 20 comes first; an
// included end of 20 gives index 1 and true.
StorageResult<std::pair<RangeIterState, bool>> find_iter_right(CheckedPage page, Parent parent,
                                                               ByteView key, bool included,
                                                               TransactionalMemory& mem,
                                                               CacheHint hint,
                                                               const TreeShape& shape) {
  while (true) {
    if (page.kind == LEAF) {
      LeafAccessor leaf(page.page.memory(), shape.key_width, shape.value_width);
      size_t n = leaf.num_pairs();
      auto [p, found] = leaf_search(leaf, key, shape);
      if (p < n) {
        return std::pair(RangeIterState(std::move(page.page), true, p, n, std::move(parent)),
                         found && included);
      }
      // The whole leaf lies below the end key, so its last entry belongs to the range whether or
      // not the end is included.
      return std::pair(RangeIterState(std::move(page.page), true, n - 1, n, std::move(parent)), true);
    }
    BranchAccessor branch(page.page.memory(), shape.key_width);
    size_t keys = branch.num_keys();
    auto [c, child] = branch_child_for_key(branch, key, shape);
    CheckedPage next = TRY(read_tree_page(mem, child, *branch.child_checksum(c), hint, shape));
    // Travelling backwards, the children still to visit are those left of c; with c at 0 there are
    // none and the branch is dropped.
    if (c > 0) parent = branch_at(std::move(page.page), c - 1, keys, std::move(parent));
    page = std::move(next);
  }
}

// Descends along one edge of the tree to its first entry, or its last when reverse is set,
// collecting the parents on the way.
StorageResult<RangeIterState> find_iter_unbounded(CheckedPage page, Parent parent, bool reverse,
                                                  TransactionalMemory& mem, CacheHint hint,
                                                  const TreeShape& shape) {
  while (true) {
    RangeIterState s = position_on(std::move(page), reverse, std::move(parent));
    if (s.leaf) return s;
    size_t c = s.index;
    page = TRY(read_child(mem, s.page, c, hint, shape));
    // Unlike the keyed descents this has no test for a last child: it relies on a branch having at
    // least one key, and so two children. With 3 keys, reverse enters child 3 and leaves the
    // branch at 2.
    s.index = reverse ? c - 1 : c + 1;
    parent = boxed(std::move(s));
  }
}

}  // namespace

// Makes one step, which may end on a branch: a leaf's edge leads up to the parent, and a branch
// leads down one level. Callers that want entries must repeat it until they stand on a leaf. The
// state is consumed, so after a failed read the caller has no position left.
StorageResult<std::optional<RangeIterState>> RangeIterState::next(RangeIterState state,
                                                                  bool reverse,
                                                                  TransactionalMemory& mem,
                                                                  CacheHint hint,
                                                                  const TreeShape& shape) {
  if (state.leaf) {
    bool inside = reverse ? state.index > 0 : state.index + 1 < state.count;
    if (inside) {
      state.index = reverse ? state.index - 1 : state.index + 1;
      return std::optional<RangeIterState>(std::move(state));
    }
    // Branches with nothing left to visit were never put in the chain, so an empty parent means
    // the walk in this direction is complete.
    if (!state.parent) return std::optional<RangeIterState>();
    RangeIterState parent = std::move(*state.parent);
    return std::optional<RangeIterState>(std::move(parent));
  }
  size_t c = state.index;
  CheckedPage child = TRY(read_child(mem, state.page, c, hint, shape));
  // Child indexes run from 0 to count inclusive, hence <= here where the leaf test above uses <.
  // With count 2, c = 1 still leaves child 2, and c = 2 leaves nothing.
  bool more = reverse ? c > 0 : c + 1 <= state.count;
  Parent parent;
  if (more) {
    parent = branch_at(std::move(state.page), reverse ? c - 1 : c + 1, state.count,
                       std::move(state.parent));
  } else {
    parent = std::move(state.parent);
  }
  return std::optional<RangeIterState>(position_on(std::move(child), reverse, std::move(parent)));
}

// ------------------------------------------------------------ range iterator

StorageResult<BtreeRangeIter> BtreeRangeIter::create(const RangeBounds& range,
                                                     std::optional<BtreeHeader> root,
                                                     std::shared_ptr<TransactionalMemory> mem,
                                                     CacheHint hint, TreeShape shape) {
  BtreeRangeIter it(std::move(mem), hint, shape);
  // With no cursor and both flags false, the first advance from either end finishes at once.
  if (!root) return it;
  if (range.start && range.end) {
    auto order = shape.compare(*range.start, *range.end);
    // Inverted and empty ranges must be caught here, because the cursors notice each other only
    // inside a shared leaf and would otherwise run past one another. Equal bounds are empty only
    // when the end is excluded.
    if (range.end_inclusive ? order > 0 : order >= 0) return it;
  }
  it.root_ = *root;
  TransactionalMemory& m = *it.mem_;
  CheckedPage root_page = TRY(read_tree_page(m, root->root, root->checksum, hint, shape));
  if (range.end) {
    // Takes a copy of the root page, since the front's descent below starts from the same one.
    auto [state, inclusive] =
        TRY(find_iter_right(root_page, nullptr, *range.end, range.end_inclusive, m, hint, shape));
    it.right_ = std::move(state);
    it.right_inclusive_ = inclusive;
  } else {
    // Until the back is first used, right_ stays empty and the front runs to the end of the tree.
    // The flag is set now because the later descent lands on an entry not yet yielded.
    it.deferred_root_ = *root;
    it.right_inclusive_ = true;
  }
  if (range.start) {
    auto [state, inclusive] =
        TRY(find_iter_left(std::move(root_page), nullptr, *range.start, m, hint, shape));
    it.left_ = std::move(state);
    it.left_inclusive_ = inclusive;
  } else if (hint == CacheHint::CommittedOnly) {
    // Like the back without an end bound, the front without a start bound
    // of a committed snapshot descends when first used: a range read from
    // the back only never walks down to the first leaf. (A range over the
    // write transaction's own pages holds its first leaf from the start, as
    // it always did, since those pages may change in place later.)
    it.front_deferred_ = true;
    it.left_inclusive_ = true;
  } else {
    it.left_ = TRY(find_iter_unbounded(std::move(root_page), nullptr, false, m, hint, shape));
    it.left_inclusive_ = true;
  }
  return it;
}

// Ends the range for both directions. Clearing the deferrals matters: otherwise an end not used so
// far would still descend and yield entries the other end had already given out.
void BtreeRangeIter::finish() {
  left_.reset();
  right_.reset();
  deferred_root_.reset();
  front_deferred_ = false;
  left_inclusive_ = false;
  right_inclusive_ = false;
}

namespace {
// Entry indexes of the two cursors when both stand in the same leaf.
std::optional<std::pair<size_t, size_t>> same_leaf(const std::optional<RangeIterState>& l,
                                                   const std::optional<RangeIterState>& r) {
  // Indexes can be compared only within one leaf, and page numbers say nothing about key order.
  // This suffices because each cursor moves leaf by leaf and must enter the other's leaf before it
  // could pass it.
  if (!l || !r || !l->leaf || !r->leaf) return std::nullopt;
  if (l->page.get_page_number() != r->page.get_page_number()) return std::nullopt;
  return std::pair(l->index, r->index);
}
}  // namespace

// Tells whether nothing is left between the ends before a move. On the same index, one entry
// remains only if both flags are set; a cleared flag means that entry was yielded or lies outside
// the range.
bool BtreeRangeIter::met_at_start() const {
  auto both = same_leaf(left_, right_);
  if (!both) return false;
  auto [l, r] = *both;
  return l > r || (l == r && !(left_inclusive_ && right_inclusive_));
}

// Tests the position the moving end has just reached. Only the other end's flag counts: if both
// stand on index 4 and the other is inclusive, entry 4 is yielded now, and the cleared flag of the
// mover then stops the other end from yielding it again.
bool BtreeRangeIter::met_after_move(bool reverse) const {
  auto both = same_leaf(left_, right_);
  if (!both) return false;
  auto [l, r] = *both;
  bool other_inclusive = reverse ? left_inclusive_ : right_inclusive_;
  return r < l || (r == l && !other_inclusive);
}

StorageResult<std::optional<EntryGuard>> BtreeRangeIter::next() {
  TRY_VOID(start(false));
  return step(false);
}

StorageResult<std::optional<EntryGuard>> BtreeRangeIter::next_back() {
  TRY_VOID(start(true));
  return step(true);
}

StorageResult<bool> BtreeRangeIter::skip(bool reverse) {
  TRY_VOID(start(reverse));
  return advance(reverse);
}

// Must run before advance, which takes an empty cursor for an exhausted range.
StorageResult<void> BtreeRangeIter::start(bool reverse) {
  if (reverse ? !deferred_root_ : !front_deferred_) return {};
  // Cleared before reading, so the descent is tried at most once per end; a failure finishes the
  // range instead of leaving it to be retried.
  if (reverse) deferred_root_.reset();
  else front_deferred_ = false;
  auto page = read_tree_page(*mem_, root_->root, root_->checksum, hint_, shape_);
  if (!page) {
    finish();
    return base::fail(page.error());
  }
  auto state = find_iter_unbounded(std::move(*page), nullptr, reverse, *mem_, hint_, shape_);
  if (!state) {
    finish();
    return base::fail(state.error());
  }
  (reverse ? right_ : left_) = std::move(*state);
  return {};
}

StorageResult<std::optional<EntryGuard>> BtreeRangeIter::step(bool reverse) {
  if (!TRY(advance(reverse))) return std::optional<EntryGuard>();
  const RangeIterState& cursor = reverse ? *right_ : *left_;
  auto r = checked_leaf_entry(cursor.page.memory(), cursor.count, cursor.index, shape_);
  // The guard gets its own page object, so the cursor can move on while the caller keeps the
  // entry.
  return std::optional<EntryGuard>(
      EntryGuard(cursor.page, {r.key_start, r.key_end}, {r.value_start, r.value_end}));
}

// Advances once like next(), then widens that entry to the rest of the leaf. With the front on 2
// and an inclusive back on 5, the run is [2, 6); with the back exclusive it is [2, 5).
StorageResult<std::optional<BtreeRangeIter::LeafRun>> BtreeRangeIter::next_leaf_run() {
  TRY_VOID(start(false));
  if (!TRY(advance(false))) return std::optional<LeafRun>();
  RangeIterState& front = *left_;
  size_t end = front.count;
  if (right_ && right_->leaf && right_->page.get_page_number() == front.page.get_page_number()) {
    // The back's entry is still to come when it is inclusive.
    end = right_inclusive_ ? right_->index + 1 : right_->index;
  }
  // Holds because advance returned true: the front is then below the back, or on the same index
  // with the back inclusive, so the run has at least one entry.
  MAROLIN_ASSERT(front.index < end && end <= front.count);
  const ByteView page = front.page.memory();
  const size_t first = front.index;
  auto from = checked_leaf_entry(page, front.count, first, shape_);
  auto to = checked_leaf_entry(page, front.count, end - 1, shape_);
  // The front stands on the run's last entry, already yielded, so the next
  // step leaves it (and meets the back exactly as single steps would).
  front.index = end - 1;
  left_inclusive_ = false;
  return std::optional<LeafRun>(
      LeafRun{front.page, first, end, page.subspan(from.key_start, to.key_end - from.key_start)});
}

// An inclusive cursor already stands on its next entry, so the first pass skips the move and only
// checks it against the other end. Later passes move until a leaf entry is reached or the range
// ends.
StorageResult<bool> BtreeRangeIter::advance(bool reverse) {
  std::optional<RangeIterState>& cursor = reverse ? right_ : left_;
  bool& inclusive = reverse ? right_inclusive_ : left_inclusive_;
  if (met_at_start()) {
    finish();
    return false;
  }
  while (true) {
    if (!inclusive) {
      if (!cursor) {
        finish();
        return false;
      }
      if (cursor->leaf && (reverse ? cursor->index > 0 : cursor->index + 1 < cursor->count)) {
        // The common step: the next entry of the same leaf.
        cursor->index = reverse ? cursor->index - 1 : cursor->index + 1;
      } else {
        RangeIterState taken = std::move(*cursor);
        cursor.reset();
        auto moved = RangeIterState::next(std::move(taken), reverse, *mem_, hint_, shape_);
        if (!moved) {
          // A failed read ends the whole iteration: the other end is no
          // longer bounded by this one.
          finish();
          return base::fail(moved.error());
        }
        cursor = std::move(*moved);
      }
    }
    if (!cursor) {
      finish();
      return false;
    }
    if (met_after_move(reverse)) {
      finish();
      return false;
    }
    // Marks the entry about to be returned as used up. On a branch position it makes the next pass
    // move on.
    inclusive = false;
    // Branch positions are passed through: from a leaf's last entry the loop goes to the parent,
    // then into the next child. The index test also passes over a leaf without entries when moving
    // forward.
    if (cursor->leaf && cursor->index < cursor->count) return true;
  }
}

// Sets only the position and the flag; the entry is yielded by the following next(), which also
// checks it against the back.
StorageResult<void> BtreeRangeIter::seek(ByteView key) {
  TRY_VOID(start(false));
  if (!left_ || !left_->leaf || !root_) return {};
  // Nothing at or after the key remains when the back has already passed it.
  if (right_ && right_->leaf) {
    LeafAccessor back(right_->page.memory(), shape_.key_width, shape_.value_width);
    auto order = shape_.compare(key, back.key_unchecked(right_->index));
    if (order > 0 || (order == 0 && !right_inclusive_)) {
      finish();
      return {};
    }
  }
  LeafAccessor leaf(left_->page.memory(), shape_.key_width, shape_.value_width);
  // The first index not yet yielded. If entry 3 was yielded this is 4: a key found at 2 changes
  // nothing, while one found at 6 puts the front on 6 as inclusive.
  const size_t front = left_inclusive_ ? left_->index : left_->index + 1;
  auto [p, found] = leaf_search(leaf, key, shape_);
  if (p < front) return {};
  if (p < left_->count) {
    left_->index = p;
    left_inclusive_ = true;
    return {};
  }
  // The key lies beyond this leaf: one descent from the root, which also
  // rebuilds the chain of parents the front continues along.
  auto landed = [&]() -> StorageResult<std::pair<RangeIterState, bool>> {
    CheckedPage root_page = TRY(read_tree_page(*mem_, root_->root, root_->checksum, hint_, shape_));
    return find_iter_left(std::move(root_page), nullptr, key, *mem_, hint_, shape_);
  }();
  if (!landed) {
    finish();
    return base::fail(std::move(landed).error());
  }
  left_ = std::move(landed->first);
  left_inclusive_ = landed->second;
  return {};
}

// -------------------------------------------------------- all page numbers

StorageResult<AllPageNumbersBtreeIter> AllPageNumbersBtreeIter::create(
    BtreeHeader root, TreeShape shape, std::shared_ptr<TransactionalMemory> mem, CacheHint hint) {
  CheckedPage page = TRY(read_tree_page(*mem, root.root, root.checksum, hint, shape));
  RangeIterState first = position_on(std::move(page), false, nullptr);
  return AllPageNumbersBtreeIter(std::move(first), std::move(mem), hint, shape);
}

// Steps through every position, leaf entries included, and reports a page only at index 0, which
// each page passes once. For a root with one key over leaves A and B of two entries, the positions
// are root 0, A 0, A 1, root 1, B 0, B 1, giving root, A, B.
StorageResult<std::optional<PageNumber>> AllPageNumbersBtreeIter::next() {
  while (next_) {
    RangeIterState taken = std::move(*next_);
    next_.reset();
    // Number and index are taken before the state is moved away. If the step then fails, the error
    // is returned in place of this number and later calls return none.
    PageNumber number = taken.page.get_page_number();
    size_t index = taken.index;
    auto moved = RangeIterState::next(std::move(taken), false, *mem_, hint_, shape_);
    if (!moved) return base::fail(moved.error());
    next_ = std::move(*moved);
    if (index == 0) return std::optional<PageNumber>(number);
  }
  return std::optional<PageNumber>();
}

// ---------------------------------------------------------------- extract-if

BtreeExtractIf::BtreeExtractIf(BtreeRangeIter inner, Predicate predicate,
                               std::optional<BtreeHeader>* root, bool* failed,
                               std::shared_ptr<FreedPageList> freed_pages,
                               std::shared_ptr<SharedPageTracker> page_tracker,
                               std::shared_ptr<TransactionalMemory> mem, TreeShape shape)
    : inner_(std::move(inner)),
      predicate_(std::move(predicate)),
      root_(root),
      failed_(failed),
      freed_pages_(std::move(freed_pages)),
      page_tracker_(std::move(page_tracker)),
      mem_(std::move(mem)),
      shape_(shape) {}

// Both objects now point at the same root and failure flag, which the caller must keep alive. An
// empty mem_ marks the source as moved from, so its destructor settles nothing.
BtreeExtractIf::BtreeExtractIf(BtreeExtractIf&& other) noexcept
    : inner_(std::move(other.inner_)),
      deferred_frees_(std::move(other.deferred_frees_)),
      predicate_(std::move(other.predicate_)),
      root_(other.root_),
      failed_(other.failed_),
      freed_pages_(std::move(other.freed_pages_)),
      page_tracker_(std::move(other.page_tracker_)),
      mem_(std::move(other.mem_)),
      shape_(other.shape_) {
  other.inner_.reset();
  other.deferred_frees_.clear();
  other.mem_.reset();
}

// Settling here also covers a walk dropped before its end; entries not reached stay in the tree.
BtreeExtractIf::~BtreeExtractIf() { settle(); }

StorageResult<std::optional<EntryGuard>> BtreeExtractIf::next() {
  while (true) {
    auto entry = inner_->next();
    if (!entry) return base::fail(entry.error());
    if (!*entry) return std::optional<EntryGuard>();
    // An empty predicate accepts every entry; a rejected one stays in the tree and is not yielded.
    if (predicate_ && !predicate_((*entry)->key(), (*entry)->value())) continue;
    // Copy-on-write removal without in-place edits: the cursors keep reading
    // the old pages, which are settled when the iterator ends.
    MutateHelper helper(*root_, false, mem_, deferred_frees_, page_tracker_, shape_);
    auto removed = helper.remove((*entry)->key());
    if (!removed) {
      *failed_ = true;
      return base::fail(removed.error());
    }
    if (!*removed) {
      *failed_ = true;
      return base::fail(StorageError::corrupted(
          "an entry read from the tree could not be found again for removal"));
    }
    return std::move(*entry);
  }
}

// The cursors are dropped first, as they may still hold pages about to be freed. Both locks are
// held for the whole loop, list before tracker; other code taking both needs the same order to
// avoid a deadlock.
void BtreeExtractIf::settle() noexcept {
  if (!mem_) return;
  inner_.reset();
  std::lock_guard list_lock(freed_pages_->mutex);
  std::lock_guard tracker_lock(page_tracker_->mutex);
  for (PageNumber page : deferred_frees_) {
    // Pages that are not freed on the spot are handed to the shared freed list instead.
    if (!mem_->free_if_uncommitted(page, page_tracker_->policy)) {
      freed_pages_->pages.push_back(page);
    }
  }
  deferred_frees_.clear();
}

}  // namespace zelk
