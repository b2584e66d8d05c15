#include "zelk/tree_store/btree_bulk.h"

#include <algorithm>
#include <string>

#include "base/le.h"
#include "base/panic.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"
#include "base/side_by_side.h"

namespace zelk {
namespace {

// A leaf's entry count is a u16, and so is a branch's key count.
constexpr size_t kMaxPageEntries = 65535;
constexpr size_t kNotInArena = size_t(-1);
// A leaf's entries are written out once they fill this many leaves,
// keeping the last few leaves' worth back so that the final leaves can
// still be filled evenly.
constexpr size_t kWindowLeaves = 4;
constexpr size_t kTailLeaves = 2;
// A stream that changes fewer than one entry in this many, away from the
// right edge, is written on one-page leaves: a few scattered keys (a
// position met again in a later batch) then rewrite a page at the next
// batch rather than a whole large leaf.
constexpr size_t kSparseShare = 64;

size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

// The fill a page aims at: everything that fits for a full page, else the
// remaining bytes spread over the fewest pages (at least `min_pages`) that
// can hold them.
size_t fill_target(size_t remaining, size_t usable, bool full, size_t min_pages = 1) {
  if (full) return usable;
  size_t pages = std::max(min_pages, ceil_div(remaining, usable));
  return ceil_div(remaining, pages);
}

// Whether one more item of `size` bytes joins a page filled to `fill`: it
// must fit, and for an even fill its middle must not lie past the target.
bool joins(size_t fill, size_t size, size_t usable, size_t target, bool full) {
  if (fill + size > usable) return false;
  return full || fill + size / 2 <= target;
}

// The entries of a leaf that check_tree_page accepted (it walked these
// same end offsets and found them ascending and inside the page), read in
// one pass; gives the bytes the leaf uses.
size_t read_entries(ByteView page, Width key_width, Width value_width,
                    std::vector<SortedEntry>& out) {
  const size_t n = base::load_u16(page.data() + 2);
  const size_t value_array = 4 + (key_width ? 0 : 4 * n);
  size_t pos = value_array + (value_width ? 0 : 4 * n);
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t end = key_width ? pos + *key_width : base::load_u32(page.data() + 4 + 4 * i);
    out[i].first = page.subspan(pos, end - pos);
    pos = end;
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t end =
        value_width ? pos + *value_width : base::load_u32(page.data() + value_array + 4 * i);
    out[i].second = page.subspan(pos, end - pos);
    pos = end;
  }
  return pos;
}

// A branch whose children are not all leaves or all branches.
StorageError mixed_kinds(PageNumber page) {
  return StorageError::corrupted("Page " + page.debug_string() +
                                 " corrupted. Its kind differs from its siblings'.");
}

}  // namespace

BulkMerge::BulkMerge(std::optional<BtreeHeader>& root, std::shared_ptr<TransactionalMemory> mem,
                     std::vector<PageNumber>& freed_pages,
                     std::shared_ptr<SharedPageTracker> page_tracker, TreeShape shape)
    : root_(root),
      mem_(std::move(mem)),
      freed_pages_(freed_pages),
      page_tracker_(std::move(page_tracker)),
      shape_(shape),
      page_size_(mem_->get_page_size()),
      leaf_bytes_(page_size_ << kBulkLeafOrder) {}

bool BulkMerge::editable(PageNumber page) const { return mem_->uncommitted(page); }

// The tracker's lock is taken only to record or free a page: allocating
// under it would hold up merges into other tables of the transaction. A
// transaction without savepoints tracks nothing, and then the lock is not
// taken at all: merges running side by side took it for every page.
void BulkMerge::track(PageNumber page) {
  if (!tracking_) return;
  std::lock_guard lock(page_tracker_->mutex);
  page_tracker_->policy.insert(page);
}

template <class Free>
void BulkMerge::with_policy(Free free) {
  if (!tracking_) {
    PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
    free(ignore);
    return;
  }
  std::lock_guard lock(page_tracker_->mutex);
  free(page_tracker_->policy);
}

void BulkMerge::release(PageNumber page) {
  with_policy([&](PageTrackerPolicy& policy) {
    if (!mem_->free_if_uncommitted(page, policy)) freed_pages_.push_back(page);
  });
}

StorageResult<void> BulkMerge::merge(const SortedRun& run, const BulkValueFn* value_fn) {
  // Pages reserved and not used go back however the merge ends.
  ReleaseReserved release_reserved{*this};
  run_ = &run;
  value_fn_ = value_fn;
  added_ = 0;
  if (!tracking_known_) tracking_ = page_tracker_->tracks();
  const size_t n = run.size();
  if (n == 0) return {};
  // Keys out of order would be stored out of order and lost to every
  // lookup: refuse before anything is written.
  for (size_t t = 1; t < n; ++t) {
    if (shape_.compare(run.key(t - 1), run.key(t)) >= 0) {
      base::panic("sorted run: key " + std::to_string(t) +
                  " does not sort after the key before it");
    }
  }

  Level level;
  if (!root_) {
    begin_stream();
    full_ = true;
    for (size_t t = 0; t < n; ++t) TRY_VOID(add_new(t));
    level = TRY(finish_stream(false));
  } else {
    level = TRY(merge_root(root_->root, root_->checksum, n));
    if (!level.changed) return {};
  }
  // The top level overflowed: the tree grows by as many levels as needed.
  while (level.pages.size() > 1) {
    std::vector<ByteView> separators(level.separators.begin(), level.separators.end());
    Level up = TRY(write_branches(level.pages, separators, true));
    level = std::move(up);
  }
  uint64_t length = (root_ ? root_->length : 0) + added_;
  root_ = BtreeHeader{level.pages[0].first, level.pages[0].second, length};
  return {};
}

StorageResult<BulkMerge::Level> BulkMerge::merge_root(PageNumber number, Checksum checksum,
                                                      size_t n) {
  CheckedPage read = TRY(read_tree_page(*mem_, number, checksum, CacheHint::CheckWriteBuffer, shape_));
  PageImpl page = std::move(read.page);
  if (read.kind != LEAF) return merge_branch(std::move(page), checksum, 0, n, true);
  begin_stream();
  if (!TRY(add_leaf(std::move(page), checksum, 0, n, true))) {
    return Level{{{number, checksum}}, {}, false};
  }
  return finish_stream(false);
}

size_t BulkMerge::item_bytes(const Item& item) const {
  const size_t value = item.arena_offset == kNotInArena ? item.value.size() : item.arena_length;
  return (shape_.key_width ? 0 : 4) + (shape_.value_width ? 0 : 4) + item.key.size() + value;
}

void BulkMerge::begin_stream() {
  items_.clear();
  items_base_ = 0;
  arena_.clear();
  window_bytes_ = 0;
  full_ = false;
  changed_ = false;
  stream_changes_ = 0;
  sparse_.reset();
  at_least_two_ = false;
  reuse_.clear();
  old_leaves_.clear();
  old_front_ = 0;
  written_ = Level{};
  written_.changed = true;
}

const BulkMerge::Reuse* BulkMerge::reuse_at(size_t item) const {
  if (reuse_.empty()) return nullptr;
  auto it = std::ranges::lower_bound(reuse_, item, {}, &Reuse::item);
  return it != reuse_.end() && it->item == item ? &*it : nullptr;
}

StorageResult<void> BulkMerge::add_item(Item item) {
  items_.push_back(item);
  window_bytes_ += item_bytes(item);
  if (changed_ && window_bytes_ >= kWindowLeaves * leaf_bytes_) return write_window(false);
  return {};
}

StorageResult<void> BulkMerge::add_new(size_t index) {
  changed_ = true;
  ++stream_changes_;
  ++added_;
  if (!value_fn_) return add_item(Item{run_->key(index), run_->value(index), kNotInArena, 0});
  const size_t offset = arena_.size();
  bool written = TRY((*value_fn_)(index, std::nullopt, arena_));
  MAROLIN_ASSERT(written);  // a new key has no stored value to keep
  return add_item(Item{run_->key(index), {}, offset, arena_.size() - offset});
}

StorageResult<BulkMerge::Level> BulkMerge::finish_stream(bool at_least_two) {
  at_least_two_ = at_least_two;
  TRY_VOID(write_window(true));
  items_.clear();
  // Only now that the new pages are written may the old leaves go.
  release_written_leaves();
  return std::move(written_);
}

void BulkMerge::release_written_leaves() {
  while (old_front_ < old_leaves_.size() && old_leaves_[old_front_].end <= items_base_) {
    OldLeaf& old = old_leaves_[old_front_++];
    const PageNumber number = old.page.get_page_number();
    old.page = PageImpl(number, nullptr);  // no view may outlive the page's release
    if (!old.kept) release(number);
  }
  if (old_front_ == old_leaves_.size()) {
    old_leaves_.clear();
    old_front_ = 0;
  }
}

StorageResult<bool> BulkMerge::add_leaf(PageImpl page, Checksum checksum, size_t lo, size_t hi,
                                        bool rightmost) {
  const PageNumber number = page.get_page_number();
  // What the stream held before this leaf, to restore if it stays unchanged
  // (no window is written before a leaf changes).
  const size_t items_before = items_.size(), bytes_before = window_bytes_;
  const size_t arena_before = arena_.size(), reuse_before = reuse_.size();
  const uint64_t added_before = added_;
  changed_ = false;
  bool page_kept = false;
  {
    const size_t used = read_entries(page.memory(), shape_.key_width, shape_.value_width, stored_);
    const size_t n = stored_.size();
    // A single entry that fills a page is never copied for new neighbours.
    const bool alone = n == 1 && used >= page_size_;
    auto add_stored = [&](size_t i) -> StorageResult<void> {
      if (alone) {
        reuse_.push_back(Reuse{items_.size(), number, checksum});
        page_kept = true;
      }
      return add_item(Item{stored_[i].first, stored_[i].second, kNotInArena, 0});
    };
    size_t i = 0, j = lo;
    while (i < n && j < hi) {
      auto order = shape_.compare(run_->key(j), stored_[i].first);
      if (order < 0) {
        TRY_VOID(add_new(j++));
      } else if (order > 0) {
        TRY_VOID(add_stored(i++));
      } else {
        if (!value_fn_) {
          changed_ = true;
          ++stream_changes_;
          TRY_VOID(add_item(Item{run_->key(j), run_->value(j), kNotInArena, 0}));
        } else {
          const size_t offset = arena_.size();
          bool replaced = TRY((*value_fn_)(j, stored_[i].second, arena_));
          if (replaced) {
            changed_ = true;
            ++stream_changes_;
            TRY_VOID(add_item(Item{run_->key(j), {}, offset, arena_.size() - offset}));
          } else {
            arena_.resize(offset);
            TRY_VOID(add_stored(i));
          }
        }
        ++i;
        ++j;
      }
    }
    while (j < hi) TRY_VOID(add_new(j++));
    while (i < n) TRY_VOID(add_stored(i++));
  }
  if (!changed_) {
    MAROLIN_ASSERT(items_.size() >= items_before && added_ == added_before);
    items_.resize(items_before);
    window_bytes_ = bytes_before;
    arena_.resize(arena_before);
    reuse_.resize(reuse_before);
    return false;
  }
  full_ = rightmost;
  old_leaves_.push_back(OldLeaf{std::move(page), page_kept, items_base_ + items_.size()});
  return true;
}

StorageResult<void> BulkMerge::write_window(bool last) {
  const size_t m = items_.size();
  if (m == 0) return {};
  if (!sparse_) sparse_ = !full_ && stream_changes_ * kSparseShare < m;
  const size_t leaf = *sparse_ ? page_size_ : leaf_bytes_;
  const size_t usable = leaf - 4;
  // The arena does not move while the pages are written: view it.
  sizes_.assign(m + 1, 0);  // prefix sums of the entries' bytes
  for (size_t t = 0; t < m; ++t) {
    Item& item = items_[t];
    if (item.arena_offset != kNotInArena) {
      item.value = ByteView(arena_.data() + item.arena_offset, item.arena_length);
    }
    sizes_[t + 1] = sizes_[t] + item_bytes(item);
  }
  auto size = [&](size_t t) { return sizes_[t + 1] - sizes_[t]; };
  // An entry too large to share a leaf gets one (of higher order) alone.
  auto alone = [&](size_t t) { return size(t) > usable || reuse_at(t) != nullptr; };
  const bool full = last ? full_ : true;
  const size_t keep = last ? 0 : kTailLeaves * leaf;
  // A branch's only children: what fits one page is split in two.
  bool split = last && at_least_two_ && written_.pages.empty() && m >= 2;

  size_t a = 0, segment_end = 0;
  while (a < m && sizes_[m] - sizes_[a] >= keep) {
    size_t b = a + 1;
    if (!alone(a)) {
      if (segment_end <= a) {
        segment_end = a + 1;
        while (segment_end < m && !alone(segment_end)) ++segment_end;
      }
      const size_t target = split ? fill_target(sizes_[m] - sizes_[a], usable, false, 2)
                                  : fill_target(sizes_[segment_end] - sizes_[a], usable, full);
      size_t fill = size(a);
      while (b < segment_end && b - a < kMaxPageEntries &&
             joins(fill, size(b), usable, target, full && !split)) {
        fill += size(b);
        ++b;
      }
      if (split && b == m) --b;
    }
    split = false;
    // Until the last entry has come, a page always has a successor.
    if (!last && b == m) break;
    if (const Reuse* r = reuse_at(a)) {
      written_.pages.emplace_back(r->page, r->checksum);
    } else {
      written_.pages.push_back(TRY(write_leaf(a, b)));
    }
    if (b < m) written_.separators.emplace_back(items_[b - 1].key.begin(), items_[b - 1].key.end());
    a = b;
  }
  if (a == 0) return {};

  // Drop what was written; the arena keeps only what the rest still uses.
  std::erase_if(reuse_, [&](const Reuse& r) { return r.item < a; });
  for (Reuse& r : reuse_) r.item -= a;
  items_.erase(items_.begin(), items_.begin() + ptrdiff_t(a));
  items_base_ += a;
  window_bytes_ = sizes_[m] - sizes_[a];
  size_t shift = arena_.size();
  for (const Item& item : items_) {
    if (item.arena_offset != kNotInArena) {
      shift = item.arena_offset;
      break;
    }
  }
  if (shift > 0) {
    arena_.erase(arena_.begin(), arena_.begin() + ptrdiff_t(shift));
    for (Item& item : items_) {
      if (item.arena_offset != kNotInArena) item.arena_offset -= shift;
    }
  }
  release_written_leaves();
  return {};
}

StorageResult<PageMut> BulkMerge::new_leaf_page(size_t bytes) {
  // Runs of 16 pages (64 KiB at the usual page size), once a merge has
  // shown that it writes more than a couple of leaves.
  constexpr uint8_t kRunOrder = 4;
  constexpr size_t kSinglesFirst = 2;
  if (bytes > page_size_ || leaves_written_++ < kSinglesFirst) {
    PageMut page = TRY(mem_->allocate_untracked(bytes));
    track(page.get_page_number());
    return page;
  }
  if (reserved_.empty()) {
    // Recorded in the tracker as they are reserved, as any allocation is.
    TRY_VOID(mem_->reserve_pages(kRunOrder, reserved_));
    for (PageNumber page : reserved_) track(page);
  }
  PageMut page = TRY(mem_->open_reserved(reserved_.back()));
  reserved_.pop_back();
  return page;
}

void BulkMerge::release_reserved() {
  if (reserved_.empty()) return;
  with_policy([&](PageTrackerPolicy& policy) {
    for (PageNumber page : reserved_) (void)mem_->free_if_uncommitted(page, policy);
  });
  reserved_.clear();
}

StorageResult<std::pair<PageNumber, Checksum>> BulkMerge::write_leaf(size_t first, size_t end) {
  size_t key_bytes = 0, value_bytes = 0;
  for (size_t t = first; t < end; ++t) {
    key_bytes += items_[t].key.size();
    value_bytes += items_[t].value.size();
  }
  const size_t bytes = leaf_required_bytes(end - first, shape_.key_width, shape_.value_width,
                                           key_bytes, value_bytes);
  PageMut page = TRY(new_leaf_page(bytes));
  RawLeafBuilder raw(page.memory_mut(), end - first, shape_.key_width, shape_.value_width,
                     key_bytes);
  bool settled = true;
  if (shape_.key_width && shape_.value_width) {
    for (size_t t = first; t < end; ++t) raw.append_fixed(items_[t].key, items_[t].value);
    if (settled_) settled = std::all_of(items_.begin() + ptrdiff_t(first), items_.begin() + ptrdiff_t(end),
                                        [&](const Item& item) { return settled_(*mem_, item.value); });
  } else {
    for (size_t t = first; t < end; ++t) {
      raw.append(items_[t].key, items_[t].value);
      if (settled_ && !settled_(*mem_, items_[t].value)) settled = false;
    }
  }
  raw.finish();
  const PageNumber number = page.get_page_number();
  if (!settled) return std::pair(number, PENDING_CHECKSUM);
  // The checksum is taken now, while the bytes are at hand: by the commit
  // the write buffer may have written the page out already.
  const Checksum checksum = TRY(leaf_checksum(page.memory(), number, shape_.key_width, shape_.value_width));
  mem_->note_final_checksum(number, checksum);
  return std::pair(number, checksum);
}

StorageResult<Checksum> BulkMerge::settle_branch(ByteView page, PageNumber number) {
  BranchAccessor branch(page, shape_.key_width);
  for (size_t c = 0; c <= branch.num_keys(); ++c) {
    if (*branch.child_checksum(c) == PENDING_CHECKSUM) return PENDING_CHECKSUM;
  }
  const Checksum checksum = TRY(branch_checksum(page, number, shape_.key_width));
  mem_->note_final_checksum(number, checksum);
  return checksum;
}

size_t BulkMerge::run_upper_bound(size_t lo, size_t hi, ByteView bound) const {
  // Galloping first: a child's share of the run is often short.
  auto after = [&](size_t t) { return shape_.compare(run_->key(t), bound) > 0; };
  size_t left = lo, step = 1, right = hi;
  while (left < hi) {
    size_t probe = std::min(hi - 1, left + step - 1);
    if (after(probe)) {
      right = probe;
      break;
    }
    left = probe + 1;
    step *= 2;
  }
  while (left < right) {
    size_t middle = left + (right - left) / 2;
    if (after(middle)) right = middle;
    else left = middle + 1;
  }
  return left;
}

StorageResult<BulkMerge::Level> BulkMerge::merge_branch(PageImpl page, Checksum checksum,
                                                        size_t lo, size_t hi, bool rightmost) {
  const PageNumber number = page.get_page_number();
  // Children first..last, consecutive, replaced by the pages of `level`.
  struct Replaced {
    size_t first, last;
    Level level;
  };
  std::vector<Replaced> changed;
  {
    BranchAccessor branch(page, shape_.key_width);
    const size_t n = branch.num_keys();
    // The children the run reaches, with their shares of it.
    MAROLIN_ASSERT(lo < hi);
    std::vector<ChildRun> runs;
    for (size_t j = lo; j < hi;) {
      auto [c, child] = branch_child_for_key(branch, run_->key(j), shape_.compare);
      const size_t e = c < n ? run_upper_bound(j + 1, hi, *branch.key(c)) : hi;
      runs.push_back(ChildRun{c, child, *branch.child_checksum(c), j, e});
      j = e;
    }
    // The children of a branch are all of one kind: the first tells.
    // Each page read to be rewritten is checked against the checksum its
    // parent records: a damaged page copied into new pages would get a
    // fresh checksum, and the damage would pass every later check.
    PageImpl first_page = TRY(mem_->get_page_once(runs[0].page));
    const uint8_t kind = TRY(verify_tree_page(*mem_, first_page, shape_, runs[0].checksum));
    if (kind != LEAF && split_ && runs.size() >= 2) {
      std::vector<Level> levels;
      TRY_VOID(merge_parts(runs, std::move(first_page), rightmost, n, levels));
      for (size_t p = 0; p < runs.size(); ++p) {
        if (levels[p].changed) changed.push_back(Replaced{runs[p].child, runs[p].child, std::move(levels[p])});
      }
    } else {
      // The leaves first..last feed the open stream.
      bool streaming = false;
      size_t first = 0, last = 0;
      auto close = [&]() -> StorageResult<void> {
        Level level = TRY(finish_stream(first == 0 && last == n));
        changed.push_back(Replaced{first, last, std::move(level)});
        streaming = false;
        return {};
      };
      for (size_t p = 0; p < runs.size(); ++p) {
        const ChildRun& r = runs[p];
        const bool child_rightmost = rightmost && r.child == n;
        PageImpl child_page = std::move(first_page);
        if (p > 0) {
          child_page = TRY(mem_->get_page_once(r.page));
          if (TRY(verify_tree_page(*mem_, child_page, shape_, r.checksum)) != kind)
            return base::fail(mixed_kinds(r.page));
        }
        if (kind == LEAF) {
          if (streaming && r.child != last + 1) TRY_VOID(close());
          if (!streaming) begin_stream();
          if (TRY(add_leaf(std::move(child_page), r.checksum, r.lo, r.hi, child_rightmost))) {
            if (!streaming) first = r.child;
            streaming = true;
            last = r.child;
          } else if (streaming) {
            TRY_VOID(close());
          }
        } else {
          Level sub = TRY(merge_branch(std::move(child_page), r.checksum, r.lo, r.hi, child_rightmost));
          if (sub.changed) changed.push_back(Replaced{r.child, r.child, std::move(sub)});
        }
      }
      if (streaming) TRY_VOID(close());
    }
  }
  if (changed.empty()) return Level{{{number, checksum}}, {}, false};

  const bool same_children = std::ranges::all_of(
      changed, [](const Replaced& r) { return r.first == r.last && r.level.pages.size() == 1; });
  if (same_children && editable(number)) {
    // Only child pointers change: repoint them in place.
    page = PageImpl(number, nullptr);  // the read view must go before the page is opened for writing
    PageMut writable = TRY(mem_->get_page_mut(number));
    BranchMutator mutator(writable.memory_mut());
    for (const Replaced& r : changed) {
      mutator.write_child_page(r.first, r.level.pages[0].first, r.level.pages[0].second);
    }
    return Level{{{number, TRY(settle_branch(writable.memory(), number))}}, {}, true};
  }

  Level out;
  {
    BranchAccessor branch(page, shape_.key_width);
    const size_t n = branch.num_keys();
    std::vector<std::pair<PageNumber, Checksum>> children;
    std::vector<ByteView> separators;
    children.reserve(n + 1 + changed.size());
    separators.reserve(n + changed.size());
    size_t next = 0;
    for (size_t c = 0; c <= n; ++c) {
      if (next < changed.size() && changed[next].first == c) {
        // The separators between replaced children go with them; the new
        // pages bring their own, and the last child's upper bound stays.
        const Replaced& r = changed[next++];
        children.insert(children.end(), r.level.pages.begin(), r.level.pages.end());
        separators.insert(separators.end(), r.level.separators.begin(), r.level.separators.end());
        c = r.last;
      } else {
        children.emplace_back(*branch.child_page(c), *branch.child_checksum(c));
      }
      if (c < n) separators.push_back(*branch.key(c));
    }
    out = TRY(write_branches(children, separators, rightmost));
  }
  page = PageImpl(number, nullptr);
  release(number);
  return out;
}

// One part of a split merge: a merge of its own into one subtree, with
// the pages it frees and the value function it uses. The merge goes as soon
// as its part is done, keeping only what it wrote and counted: a large
// tree's branch has hundreds of parts, and the buffers of the finished ones
// (their windows, arenas and the read leaves behind them) held hundreds of
// megabytes until the last part ended.
struct BulkMerge::Part {
  std::optional<BtreeHeader> root;  // a part merges a subtree, never a root
  std::vector<PageNumber> freed;
  BulkValueFn value_fn;
  std::optional<BulkMerge> merge;
  std::optional<Level> level;
  uint64_t added = 0;
};

StorageResult<void> BulkMerge::merge_parts(const std::vector<ChildRun>& runs, PageImpl first_page,
                                           bool rightmost, size_t last_child, std::vector<Level>& levels) {
  std::vector<std::unique_ptr<Part>> parts(runs.size());
  auto merged = base::side_by_side(runs.size(), [&](size_t p) -> StorageResult<void> {
    Part& part = *(parts[p] = std::make_unique<Part>());
    BulkMerge& merge = part.merge.emplace(part.root, mem_, part.freed, page_tracker_, shape_);
    merge.run_ = run_;
    merge.settled_ = settled_;
    merge.tracking_ = tracking_;
    merge.split(make_value_fn_);
    if (make_value_fn_) {
      part.value_fn = make_value_fn_(part.freed);
      merge.value_fn_ = &part.value_fn;
    } else {
      merge.value_fn_ = value_fn_;
    }
    auto run_part = [&]() -> StorageResult<void> {
      ReleaseReserved release_reserved{merge};
      const ChildRun& r = runs[p];
      PageImpl page(r.page, nullptr);
      if (p == 0) {
        page = std::move(first_page);  // read already
      } else {
        page = TRY(mem_->get_page_once(r.page));
        if (TRY(verify_tree_page(*mem_, page, shape_, r.checksum)) == LEAF)
          return base::fail(mixed_kinds(r.page));
      }
      part.level =
          TRY(merge.merge_branch(std::move(page), r.checksum, r.lo, r.hi, rightmost && r.child == last_child));
      return {};
    };
    auto done = run_part();
    part.added = merge.added_;
    part.merge.reset();
    return done;
  });
  // Every part's freed pages are listed, whether or not another failed.
  for (const auto& part : parts) {
    if (!part) continue;
    added_ += part->added;
    freed_pages_.insert(freed_pages_.end(), part->freed.begin(), part->freed.end());
  }
  TRY_VOID(merged);
  levels.clear();
  for (auto& part : parts) levels.push_back(std::move(*part->level));
  return {};
}

StorageResult<BulkMerge::Level> BulkMerge::write_branches(
    const std::vector<std::pair<PageNumber, Checksum>>& children,
    const std::vector<ByteView>& separators, bool full) {
  const size_t m = children.size();
  MAROLIN_ASSERT(m >= 2 && separators.size() == m - 1);
  const size_t per_key = shape_.key_width ? 24 : 28;
  const size_t usable = page_size_ - 32;
  // Child t > 0 of a branch costs its key; a branch's first child costs
  // nothing (its key goes up a level). Prefix sums over those costs.
  std::vector<size_t> costs(m + 1, 0);
  for (size_t t = 1; t < m; ++t) costs[t + 1] = costs[t] + per_key + separators[t - 1].size();
  auto cost = [&](size_t t) { return costs[t + 1] - costs[t]; };

  Level out;
  out.changed = true;
  for (size_t a = 0; a < m;) {
    // A branch has at least two children and at most kMaxPageEntries keys.
    const size_t target = fill_target(costs[m] - costs[a + 1], usable, full);
    size_t fill = cost(a + 1);
    size_t b = a + 2;
    while (b < m && b - a <= kMaxPageEntries && joins(fill, cost(b), usable, target, full)) {
      fill += cost(b);
      ++b;
    }
    if (m - b == 1) {
      // Never leave a single child for a branch of its own.
      if (b - a > 2) --b;
      else b = m;
    }
    out.pages.push_back(TRY(write_branch(children, separators, a, b)));
    if (b < m) out.separators.emplace_back(separators[b - 1].begin(), separators[b - 1].end());
    a = b;
  }
  return out;
}

StorageResult<std::pair<PageNumber, Checksum>> BulkMerge::write_branch(
    const std::vector<std::pair<PageNumber, Checksum>>& children,
    const std::vector<ByteView>& separators, size_t first, size_t end) {
  const size_t num_keys = end - first - 1;
  size_t key_bytes = 0;
  for (size_t t = first; t + 1 < end; ++t) key_bytes += separators[t].size();
  PageMut page =
      TRY(mem_->allocate_untracked(branch_required_bytes(num_keys, shape_.key_width, key_bytes)));
  track(page.get_page_number());
  RawBranchBuilder raw(page.memory_mut(), shape_.key_width, num_keys);
  raw.write_first_page(children[first].first, children[first].second);
  for (size_t k = 0; k < num_keys; ++k) {
    const auto& child = children[first + k + 1];
    raw.write_nth_key(separators[first + k], child.first, child.second, k);
  }
  raw.finish();
  const PageNumber number = page.get_page_number();
  return std::pair(number, TRY(settle_branch(page.memory(), number)));
}

}  // namespace zelk
