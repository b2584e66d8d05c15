#include "zelk/tree_store/btree_iters.h"

#include "base/le.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {
namespace {

using Parent = std::unique_ptr<RangeIterState>;

// A checked page as a cursor position at the given index (see `from_end`).
StorageResult<RangeIterState> position_on(PageImpl page, bool from_end, Parent parent,
                                          const TreeShape& shape) {
  uint8_t kind = TRY(check_tree_page(page, shape));
  size_t count = base::load_u16(page.memory().data() + 2);
  bool leaf = kind == LEAF;
  size_t index = from_end ? (leaf ? count - 1 : count) : 0;
  return RangeIterState(std::move(page), leaf, index, count, std::move(parent));
}

Parent boxed(RangeIterState state) { return std::make_unique<RangeIterState>(std::move(state)); }

RangeIterState branch_at(const PageImpl& page, size_t index, size_t count, Parent parent) {
  return RangeIterState(page, false, index, count, std::move(parent));
}

PageNumber child_of(const PageImpl& page, size_t index, const TreeShape& shape) {
  return *BranchAccessor(page, shape.key_width).child_page(index);
}

StorageResult<std::pair<RangeIterState, bool>> find_iter_left(PageImpl page, Parent parent,
                                                              ByteView key,
                                                              TransactionalMemory& mem,
                                                              CacheHint hint,
                                                              const TreeShape& shape) {
  while (true) {
    uint8_t kind = TRY(check_tree_page(page, shape));
    if (kind == LEAF) {
      LeafAccessor leaf(page.memory(), shape.key_width, shape.value_width);
      size_t n = leaf.num_pairs();
      auto [p, found] = leaf_search(leaf, key, shape.compare);
      if (p < n) return std::pair(RangeIterState(std::move(page), true, p, n, std::move(parent)), true);
      return std::pair(RangeIterState(std::move(page), true, n - 1, n, std::move(parent)), false);
    }
    BranchAccessor branch(page, shape.key_width);
    size_t keys = branch.num_keys();
    auto [c, child] = branch_child_for_key(branch, key, shape.compare);
    PageImpl next = TRY(mem.get_page(child, hint));
    if (c < keys) parent = boxed(branch_at(page, c + 1, keys, std::move(parent)));
    page = std::move(next);
  }
}

StorageResult<std::pair<RangeIterState, bool>> find_iter_right(PageImpl page, Parent parent,
                                                               ByteView key, bool included,
                                                               TransactionalMemory& mem,
                                                               CacheHint hint,
                                                               const TreeShape& shape) {
  while (true) {
    uint8_t kind = TRY(check_tree_page(page, shape));
    if (kind == LEAF) {
      LeafAccessor leaf(page.memory(), shape.key_width, shape.value_width);
      size_t n = leaf.num_pairs();
      auto [p, found] = leaf_search(leaf, key, shape.compare);
      if (p < n) {
        return std::pair(RangeIterState(std::move(page), true, p, n, std::move(parent)),
                         found && included);
      }
      return std::pair(RangeIterState(std::move(page), true, n - 1, n, std::move(parent)), true);
    }
    BranchAccessor branch(page, shape.key_width);
    size_t keys = branch.num_keys();
    auto [c, child] = branch_child_for_key(branch, key, shape.compare);
    PageImpl next = TRY(mem.get_page(child, hint));
    if (c > 0) parent = boxed(branch_at(page, c - 1, keys, std::move(parent)));
    page = std::move(next);
  }
}

StorageResult<RangeIterState> find_iter_unbounded(PageImpl page, Parent parent, bool reverse,
                                                  TransactionalMemory& mem, CacheHint hint,
                                                  const TreeShape& shape) {
  while (true) {
    RangeIterState s = TRY(position_on(std::move(page), reverse, std::move(parent), shape));
    if (s.leaf) return s;
    size_t c = s.index;
    PageImpl next = TRY(mem.get_page(child_of(s.page, c, shape), hint));
    s.index = reverse ? c - 1 : c + 1;
    parent = boxed(std::move(s));
    page = std::move(next);
  }
}

}  // namespace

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
    if (!state.parent) return std::optional<RangeIterState>();
    RangeIterState parent = std::move(*state.parent);
    return std::optional<RangeIterState>(std::move(parent));
  }
  size_t c = state.index;
  PageImpl child = TRY(mem.get_page(child_of(state.page, c, shape), hint));
  bool more = reverse ? c > 0 : c + 1 <= state.count;
  Parent parent;
  if (more) {
    parent = boxed(branch_at(state.page, reverse ? c - 1 : c + 1, state.count,
                             std::move(state.parent)));
  } else {
    parent = std::move(state.parent);
  }
  return std::optional<RangeIterState>(
      TRY(position_on(std::move(child), reverse, std::move(parent), shape)));
}

// ------------------------------------------------------------ range iterator

StorageResult<BtreeRangeIter> BtreeRangeIter::create(const RangeBounds& range,
                                                     std::optional<PageNumber> root,
                                                     std::shared_ptr<TransactionalMemory> mem,
                                                     CacheHint hint, TreeShape shape) {
  BtreeRangeIter it(std::move(mem), hint, shape);
  if (!root) return it;
  if (range.start && range.end) {
    auto order = shape.compare(*range.start, *range.end);
    if (range.end_inclusive ? order > 0 : order >= 0) return it;
  }
  it.root_ = *root;
  TransactionalMemory& m = *it.mem_;
  PageImpl root_page = TRY(m.get_page(*root, hint));
  if (range.start) {
    auto [state, inclusive] =
        TRY(find_iter_left(std::move(root_page), nullptr, *range.start, m, hint, shape));
    it.left_ = std::move(state);
    it.left_inclusive_ = inclusive;
  } else {
    it.left_ = TRY(find_iter_unbounded(std::move(root_page), nullptr, false, m, hint, shape));
    it.left_inclusive_ = true;
  }
  if (range.end) {
    PageImpl again = TRY(m.get_page(*root, hint));
    auto [state, inclusive] = TRY(
        find_iter_right(std::move(again), nullptr, *range.end, range.end_inclusive, m, hint, shape));
    it.right_ = std::move(state);
    it.right_inclusive_ = inclusive;
  } else {
    it.deferred_root_ = *root;
    it.right_inclusive_ = true;
  }
  return it;
}

void BtreeRangeIter::finish() {
  left_.reset();
  right_.reset();
  deferred_root_.reset();
  left_inclusive_ = false;
  right_inclusive_ = false;
}

namespace {
// Entry indexes of the two cursors when both stand in the same leaf.
std::optional<std::pair<size_t, size_t>> same_leaf(const std::optional<RangeIterState>& l,
                                                   const std::optional<RangeIterState>& r) {
  if (!l || !r || !l->leaf || !r->leaf) return std::nullopt;
  if (l->page.get_page_number() != r->page.get_page_number()) return std::nullopt;
  return std::pair(l->index, r->index);
}
}  // namespace

bool BtreeRangeIter::met_at_start() const {
  auto both = same_leaf(left_, right_);
  if (!both) return false;
  auto [l, r] = *both;
  return l > r || (l == r && !(left_inclusive_ && right_inclusive_));
}

bool BtreeRangeIter::met_after_move(bool reverse) const {
  auto both = same_leaf(left_, right_);
  if (!both) return false;
  auto [l, r] = *both;
  bool other_inclusive = reverse ? left_inclusive_ : right_inclusive_;
  return r < l || (r == l && !other_inclusive);
}

StorageResult<std::optional<EntryGuard>> BtreeRangeIter::next() { return step(false); }

StorageResult<std::optional<EntryGuard>> BtreeRangeIter::next_back() {
  if (deferred_root_) {
    PageNumber root = *deferred_root_;
    deferred_root_.reset();
    auto page = mem_->get_page(root, hint_);
    if (!page) {
      finish();
      return base::fail(page.error());
    }
    auto state = find_iter_unbounded(std::move(*page), nullptr, true, *mem_, hint_, shape_);
    if (!state) {
      finish();
      return base::fail(state.error());
    }
    right_ = std::move(*state);
  }
  return step(true);
}

StorageResult<void> BtreeRangeIter::seek(ByteView key) {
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
  const size_t front = left_inclusive_ ? left_->index : left_->index + 1;
  auto [p, found] = leaf_search(leaf, key, shape_.compare);
  if (p < front) return {};
  if (p < left_->count) {
    left_->index = p;
    left_inclusive_ = true;
    return {};
  }
  // The key lies beyond this leaf: one descent from the root, which also
  // rebuilds the chain of parents the front continues along.
  auto landed = [&]() -> StorageResult<std::pair<RangeIterState, bool>> {
    PageImpl root_page = TRY(mem_->get_page(*root_, hint_));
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

StorageResult<std::optional<EntryGuard>> BtreeRangeIter::step(bool reverse) {
  std::optional<RangeIterState>& cursor = reverse ? right_ : left_;
  bool& inclusive = reverse ? right_inclusive_ : left_inclusive_;
  if (met_at_start()) {
    finish();
    return std::optional<EntryGuard>();
  }
  while (true) {
    if (!inclusive) {
      if (!cursor) {
        finish();
        return std::optional<EntryGuard>();
      }
      RangeIterState taken = std::move(*cursor);
      cursor.reset();
      auto moved = RangeIterState::next(std::move(taken), reverse, *mem_, hint_, shape_);
      if (!moved) {
        // A failed read ends the whole iteration: the other end is no longer
        // bounded by this one.
        finish();
        return base::fail(moved.error());
      }
      cursor = std::move(*moved);
    }
    if (!cursor) {
      finish();
      return std::optional<EntryGuard>();
    }
    if (met_after_move(reverse)) {
      finish();
      return std::optional<EntryGuard>();
    }
    inclusive = false;
    if (cursor->leaf && cursor->index < cursor->count) {
      LeafAccessor leaf(cursor->page.memory(), shape_.key_width, shape_.value_width);
      auto r = *leaf.entry_ranges(cursor->index);
      return std::optional<EntryGuard>(EntryGuard(cursor->page, {r.key_start, r.key_end},
                                                  {r.value_start, r.value_end}));
    }
  }
}

// -------------------------------------------------------- all page numbers

StorageResult<AllPageNumbersBtreeIter> AllPageNumbersBtreeIter::create(
    PageNumber root, TreeShape shape, std::shared_ptr<TransactionalMemory> mem, CacheHint hint) {
  PageImpl page = TRY(mem->get_page(root, hint));
  RangeIterState first = TRY(position_on(std::move(page), false, nullptr, shape));
  return AllPageNumbersBtreeIter(std::move(first), std::move(mem), hint, shape);
}

StorageResult<std::optional<PageNumber>> AllPageNumbersBtreeIter::next() {
  while (next_) {
    RangeIterState taken = std::move(*next_);
    next_.reset();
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

BtreeExtractIf::~BtreeExtractIf() { settle(); }

StorageResult<std::optional<EntryGuard>> BtreeExtractIf::next() {
  while (true) {
    auto entry = inner_->next();
    if (!entry) return base::fail(entry.error());
    if (!*entry) return std::optional<EntryGuard>();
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

void BtreeExtractIf::settle() noexcept {
  if (!mem_) return;
  inner_.reset();
  std::lock_guard list_lock(freed_pages_->mutex);
  std::lock_guard tracker_lock(page_tracker_->mutex);
  for (PageNumber page : deferred_frees_) {
    if (!mem_->free_if_uncommitted(page, page_tracker_->policy)) {
      freed_pages_->pages.push_back(page);
    }
  }
  deferred_frees_.clear();
}

}  // namespace zelk
