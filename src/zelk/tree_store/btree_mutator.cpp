/*
 * Changes one B-tree by copy-on-write, editing pages directly where the current transaction wrote
 * them and there is room. A full insert or removal walks from the root to one leaf, checking pages
 * as it reads them, and the result climbs back: it names the page that now stands in the child's
 * place, a split sibling or a shortfall, and the branch above absorbs it or passes its own result
 * on. The root header is replaced last, once the whole climb has succeeded, although old pages may
 * have been given back by then. Changed pages carry the pending checksum mark until a later walk
 * fills it in. Two shortcuts skip the walk by reusing the leaf a former insert recorded.
 */
#include "zelk/tree_store/btree_mutator.h"

#include <bit>
#include <cstring>

#include "base/panic.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {
namespace {

// A leaf never holds more entries than its 16-bit count can say.
constexpr size_t kMaxLeafEntries = 65535;

// Gives the bytes an owner, for separators and old values that must outlast the page view or
// builder they are read from.
ByteString copy_of(ByteView bytes) { return ByteString(bytes.begin(), bytes.end()); }

// Every child and key of a branch, child c replaced.
void push_all_replacing(BranchBuilder& builder, const BranchAccessor& branch, size_t c,
                        PageNumber page, Checksum checksum) {
  // A branch with n keys has n + 1 children, so the loop runs one step past the last key. Two keys
  // give child 0, key 0, child 1, key 1, child 2.
  for (size_t i = 0; i <= branch.num_keys(); ++i) {
    if (i == c) builder.push_child(page, checksum);
    else builder.push_child(*branch.child_page(i), *branch.child_checksum(i));
    if (i < branch.num_keys()) builder.push_key(*branch.key(i));
  }
}

}  // namespace

// Takes the page's word for its kind from the first byte, without the full page check. A page
// under four bytes or with another kind byte goes to check_tree_page, whose answer or error is
// returned as it is.
StorageResult<uint8_t> own_page_kind(const PageMut& page, const TreeShape& shape) {
  ByteView bytes = page.memory();
  if (bytes.size() >= 4 && (bytes[0] == LEAF || bytes[0] == BRANCH)) return bytes[0];
  return check_tree_page(page, shape);
}

// The root header and the freed list belong to the caller and are changed through these
// references, so both must outlive the helper.
MutateHelper::MutateHelper(std::optional<BtreeHeader>& root, bool modify_uncommitted,
                           std::shared_ptr<TransactionalMemory> mem,
                           std::vector<PageNumber>& freed_pages,
                           std::shared_ptr<SharedPageTracker> page_tracker, TreeShape shape)
    : root_(root),
      modify_uncommitted_(modify_uncommitted),
      mem_(std::move(mem)),
      freed_pages_(freed_pages),
      page_tracker_(std::move(page_tracker)),
      shape_(shape) {}

// Decides between editing and copying. A page from an earlier commit is never written to: its
// changes go to a new page and the old number is released.
bool MutateHelper::editable(PageNumber page) const {
  return modify_uncommitted_ && mem_->uncommitted(page);
}

// Gives the page back at once instead of listing it. Callers have already established with
// editable() that this transaction wrote it. The tracker's policy is shared, hence the lock around
// the call.
void MutateHelper::free_now(PageNumber page) {
  std::lock_guard lock(page_tracker_->mutex);
  mem_->free(page, page_tracker_->policy);
}

// Releases a page whose origin the caller has not checked. A page of this transaction goes back at
// once; a committed one is put on the freed list instead. With modify_uncommitted_ off, the list
// takes every page.
void MutateHelper::conditional_free(PageNumber page) {
  if (!modify_uncommitted_) {
    freed_pages_.push_back(page);
    return;
  }
  std::lock_guard lock(page_tracker_->mutex);
  if (!mem_->free_if_uncommitted(page, page_tracker_->policy)) freed_pages_.push_back(page);
}

// ---------------------------------------------------------------- insertion

bool MutateHelper::fits_in_place(const LeafAccessor& leaf, PageNumber number, size_t position,
                                 bool found, ByteView key, ByteView value) const {
  // An overwrite adds no entry, so neither the page order nor the entry limit matters here, just
  // the room for the new value's size.
  if (found) {
    return LeafMutator::sufficient_replace_inplace_space(leaf.page(), position, shape_.key_width,
                                                         shape_.value_width, value.size());
  }
  // A key or value of variable width costs 4 bytes in the leaf's arrays besides its own bytes. A
  // 5-byte key with a 20-byte value needs 5 + 20 + 4 + 4 = 33 bytes when both vary, and 25 when
  // both are fixed.
  size_t needed =
      key.size() + value.size() + (shape_.key_width ? 0 : 4) + (shape_.value_width ? 0 : 4);
  // Unsigned subtraction: it relies on the entries never reaching past the page, or the free room
  // would come out huge.
  size_t free_bytes = leaf.page().size() - leaf.total_length();
  // A page of higher order takes a new pair in place only at its end; and
  // no leaf may outgrow its 16-bit entry count.
  return (number.page_order() == 0 || position == leaf.num_pairs()) && needed <= free_bytes &&
         leaf.num_pairs() + 1 <= kMaxLeafEntries;
}

// Inserts into the recorded leaf without reading a single branch. An empty outcome means that
// nothing was changed and the caller has to run the full insert; an error can come only from
// opening the page, before the first write.
StorageResult<std::optional<MutateHelper::PathInsert>> MutateHelper::insert_on_path(
    const LeafPath& path, ByteView key, ByteView value, bool keep_previous) {
  using Outcome = std::optional<PathInsert>;
  // A pending root checksum is what lets the branches be left alone: with a finished one, the sums
  // stored above the leaf would have to be marked as well. The leaf must also exist, cover the key
  // and belong to this transaction. The order matters, since path.leaf is tested before it is
  // dereferenced.
  if (!root_ || root_->checksum != PENDING_CHECKSUM || !path.leaf ||
      !path.covers(key, shape_.compare) || !editable(*path.leaf))
    return Outcome();
  const PageNumber number = *path.leaf;
  PageMut page = TRY(mem_->get_page_mut(number));
  // The leaf was built by this transaction; its kind byte only guards
  // against a path recorded wrongly.
  if (page.memory()[0] != LEAF) return Outcome();
  LeafAccessor leaf(page.memory(), shape_.key_width, shape_.value_width);
  const size_t n = leaf.num_pairs();
  auto [position, found] = leaf_search(leaf, key, shape_);
  // The cases the full insert handles otherwise (see insert_leaf).
  if (n == 0 || (n == 1 && !found && leaf.total_length() >= mem_->get_page_size()))
    return Outcome();
  // A full leaf is declined here, because a split needs the parent, which this shortcut does not
  // know.
  if (!fits_in_place(leaf, number, position, found, key, value)) return Outcome();

  PathInsert out;
  out.replaced = found;
  // The copy has to be taken before the mutator overwrites the value's bytes. A caller that did
  // not ask for the old value is spared it and still learns from replaced that the key was there.
  if (found && keep_previous) out.previous = RawGuard::owned(copy_of(leaf.entry(position)->second));
  LeafMutator mutator(page.memory_mut(), shape_.key_width, shape_.value_width);
  if (found) mutator.replace(position, value);
  else mutator.insert(position, key, value);
  // The leaf and its parents already stand as pending in the root header.
  if (!found) root_->length += 1;
  return Outcome(std::move(out));
}

// Lets a callback look at a stored value and decide how it changes, within the recorded leaf.
// Neither the root page nor the entry count changes, so the root header stays equal and the
// recorded path remains usable.
StorageResult<std::optional<InPlaceUpdate>> MutateHelper::update_on_path(
    const LeafPath& path, ByteView key, InPlaceUpdater updater, void* context,
    ByteString& replacement) {
  using Outcome = std::optional<InPlaceUpdate>;
  // The same conditions as in insert_on_path, for the same reason: the branches above are not
  // touched.
  if (!root_ || root_->checksum != PENDING_CHECKSUM || !path.leaf ||
      !path.covers(key, shape_.compare) || !editable(*path.leaf))
    return Outcome();
  PageMut page = TRY(mem_->get_page_mut(*path.leaf));
  if (page.memory()[0] != LEAF) return Outcome();
  LeafAccessor leaf(page.memory(), shape_.key_width, shape_.value_width);
  auto [position, found] = leaf_search(leaf, key, shape_);
  // An absent key is left to the caller's usual way; this method never adds an entry.
  if (!found) return Outcome();
  auto [start, end] = *leaf.value_range(position);
  // The callback runs before it is known whether its replacement fits. An empty outcome can
  // therefore follow a call that already filled replacement, and the caller must be ready to work
  // the value out again.
  InPlaceUpdate update = updater(context, page.memory().subspan(start, end - start), replacement);
  if (update == InPlaceUpdate::Decline) return Outcome();
  if (update == InPlaceUpdate::Replace) {
    // A leaf with fixed-width values stores no lengths, so a replacement of another size could not
    // be told apart from its neighbours.
    if (shape_.value_width && replacement.size() != *shape_.value_width) return Outcome();
    if (!LeafMutator::sufficient_replace_inplace_space(page.memory(), position, shape_.key_width,
                                                       shape_.value_width, replacement.size()))
      return Outcome();
    LeafMutator(page.memory_mut(), shape_.key_width, shape_.value_width)
        .replace(position, replacement);
  }
  return Outcome(update);
}

// The full insert from the root. It gives the previous value, if there was one, and a guard for
// writing the stored value. When path is given, it receives the leaf that took the key and the
// bounds of that leaf's range.
StorageResult<std::pair<std::optional<RawGuard>, ValueWriteGuard>> MutateHelper::insert(
    ByteView key, ByteView value, LeafPath* path) {
  // Both bounds start open and the leaf unset. insert_branch narrows the bounds on the way down,
  // and insert_leaf names the leaf and narrows them once more if it splits.
  path_ = path;
  // Holds until a branch on the way down takes a child other than its last. insert_leaf uses it to
  // recognise a key past the end of the whole tree.
  rightmost_ = true;
  if (path_) {
    path_->leaf.reset();
    path_->has_lower = false;
    path_->has_upper = false;
  }
  // An empty tree gets a single leaf as its root. No bound is recorded, so this leaf covers every
  // key that follows.
  if (!root_) {
    LeafBuilder builder(mem_, page_tracker_, 1, shape_.key_width, shape_.value_width);
    builder.push(key, value);
    PageMut leaf = TRY(builder.build());
    // The offset is read before the leaf moves into the guard, which needs it to find the value's
    // bytes.
    size_t offset =
        LeafAccessor(leaf.memory(), shape_.key_width, shape_.value_width).offset_of_first_value();
    PageNumber number = leaf.get_page_number();
    if (path_) path_->leaf = number;
    root_ = BtreeHeader{number, PENDING_CHECKSUM, 1};
    return std::pair{std::optional<RawGuard>(),
                     ValueWriteGuard(std::move(leaf), offset, value.size())};
  }
  BtreeHeader header = *root_;
  CheckedPage root_page =
      TRY(read_tree_page(*mem_, header.root, header.checksum, CacheHint::CheckWriteBuffer, shape_));
  InsertionResult r = TRY(insert_helper(std::move(root_page), header.checksum, key, value));
  PageNumber new_root = r.page;
  Checksum new_checksum = r.checksum;
  if (r.sibling) {
    // The top page split: the tree grows by one level, and only here.
    BranchBuilder builder(mem_, page_tracker_, 2, shape_.key_width);
    // The separator is the greatest key that belongs to the left page: keys up to and including it
    // go left, greater ones right. The original page number or its replacement is always the left
    // child, the sibling the right one.
    builder.push_child(r.page, r.checksum);
    builder.push_key(r.sibling->separator);
    builder.push_child(r.sibling->page, r.sibling->checksum);
    PageMut branch = TRY(builder.build());
    new_root = branch.get_page_number();
    new_checksum = PENDING_CHECKSUM;
  }
  // The leaf reports a previous value exactly when the key was present, so an overwrite keeps the
  // count and a new key raises it by one.
  uint64_t length = r.previous ? header.length : header.length + 1;
  // The header changes only after every page below it is in place. An error earlier leaves the old
  // header, even if some of its pages were released meanwhile.
  root_ = BtreeHeader{new_root, new_checksum, length};
  return std::pair{std::move(r.previous), std::move(r.value_guard)};
}

// Recursion step shared by the root and the branches: insert_branch calls back here for its child
// until a leaf ends the descent.
StorageResult<InsertionResult> MutateHelper::insert_helper(CheckedPage page, Checksum checksum,
                                                           ByteView key, ByteView value) {
  if (page.kind == LEAF) return insert_leaf(std::move(page.page), checksum, key, value);
  return insert_branch(std::move(page.page), checksum, key, value);
}

// Tries the cheapest way first: a separate leaf beside a pair that fills its page, then an edit in
// place, then a fresh leaf for a key at the end of the tree, then a rebuild into one or two new
// leaves. The result tells the parent which page and checksum now stand for this leaf and whether
// a sibling has to be linked.
StorageResult<InsertionResult> MutateHelper::insert_leaf(PageImpl page, Checksum checksum,
                                                         ByteView key, ByteView value) {
  const PageNumber number = page.get_page_number();
  const size_t page_size = mem_->get_page_size();
  std::optional<LeafAccessor> accessor;
  // Kept in an optional so that the view into the page can be ended early, before the page is
  // released or opened for writing.
  accessor.emplace(page.memory(), shape_.key_width, shape_.value_width);
  const size_t n = accessor->num_pairs();
  auto [position, found] = leaf_search(*accessor, key, shape_);

  // The new pair alone in a new leaf, which becomes the recorded leaf.
  auto lone_leaf = [&]() -> StorageResult<std::pair<PageNumber, ValueWriteGuard>> {
    LeafBuilder builder(mem_, page_tracker_, 1, shape_.key_width, shape_.value_width);
    builder.push(key, value);
    PageMut leaf = TRY(builder.build());
    PageNumber new_number = leaf.get_page_number();
    size_t offset =
        LeafAccessor(leaf.memory(), shape_.key_width, shape_.value_width).offset_of_first_value();
    if (path_) path_->leaf = new_number;
    return std::pair(new_number, ValueWriteGuard(std::move(leaf), offset, value.size()));
  };
  // This leaf unchanged with the lone leaf right of it; this leaf's last key
  // separates the two.
  auto lone_leaf_after = [&](PageNumber new_number, ValueWriteGuard guard) {
    // The new leaf's range begins after this key. Its upper bound stays as the branches set it,
    // because it is the right half of the old range.
    ByteString stored_key = copy_of(accessor->last_entry().first);
    if (path_) {
      path_->lower = stored_key;
      path_->has_lower = true;
    }
    // Page and checksum go back as they came: the old leaf is not written, so its finished
    // checksum still holds.
    return InsertionResult{number, checksum,
                           Sibling{std::move(stored_key), new_number, PENDING_CHECKSUM},
                           std::move(guard), std::nullopt};
  };

  // A single pair that fills a page is never rewritten for a new key: the new
  // pair gets a leaf of its own beside it.
  if (n == 1 && !found && accessor->total_length() >= page_size) {
    auto [new_number, guard] = TRY(lone_leaf());
    if (position != 0) return lone_leaf_after(new_number, std::move(guard));
    // The new leaf goes to the left and its own key becomes the separator. With 50 stored and 30
    // inserted, the left leaf holds 30, the separator is 30 and the recorded range ends at 30,
    // while the old leaf becomes the sibling with its checksum kept.
    if (path_) {
      path_->upper.assign(key.begin(), key.end());
      path_->has_upper = true;
    }
    return InsertionResult{new_number, PENDING_CHECKSUM, Sibling{copy_of(key), number, checksum},
                           std::move(guard), std::nullopt};
  }

  // Edit in place: only a leaf this transaction allocated, and only with room.
  if (n > 0 && editable(number)) {
    if (fits_in_place(*accessor, number, position, found, key, value)) {
      if (path_) path_->leaf = number;
      std::optional<RawGuard> previous;
      // The old value is about to be overwritten in this very page, so the guard gets its own
      // copy.
      if (found) previous = RawGuard::owned(copy_of(accessor->entry(position)->second));
      accessor.reset();
      page = PageImpl(number, nullptr);  // the read view must go before the page is opened for writing
      PageMut writable = TRY(mem_->get_page_mut(number));
      {
        LeafMutator mutator(writable.memory_mut(), shape_.key_width, shape_.value_width);
        if (found) mutator.replace(position, value);
        else mutator.insert(position, key, value);
      }
      // Looked up again after the edit, since a new entry moves the value's place within the page.
      size_t offset = *LeafAccessor(writable.memory(), shape_.key_width, shape_.value_width)
                           .offset_of_value(position);
      return InsertionResult{number, PENDING_CHECKSUM, std::nullopt,
                             ValueWriteGuard(std::move(writable), offset, value.size()),
                             std::move(previous)};
    }
  }

  // Rebuild into one new leaf, or two when the pairs no longer fit a page.
  std::optional<PageMut> first, second;
  ByteString separator;
  const size_t old_total = accessor->total_length();
  size_t new_total;
  // Size of the leaf after the change, worked out before anything is written. With 4000 bytes
  // used, replacing a 100-byte value by one of 300 gives 4200.
  if (found) {
    auto [start, end] = *accessor->value_range(position);
    new_total = old_total - (end - start) + value.size();
  } else {
    new_total = old_total + key.size() + value.size() + (shape_.key_width ? 0 : 4) +
                (shape_.value_width ? 0 : 4);
  }
  // One pair alone cannot be divided, so it gets a larger page instead. From two pairs on,
  // exceeding one page means a split: 4200 bytes do not fit a 4096-byte page.
  const bool split = (found ? n : n + 1) >= 2 && new_total > page_size;
  // A position of n says only that the key lies past this leaf's end; rightmost_ adds that no
  // branch above has a child further right.
  if (split && !found && position == n && rightmost_) {
    // A key past the end of the tree (a load in key order) would leave
    // every leaf half full after its split, and each split rewrote the full
    // leaf: the new pair starts the next leaf instead, the full leaf stays
    // as it is and keeps its checksum.
    auto [new_number, guard] = TRY(lone_leaf());
    return lone_leaf_after(new_number, std::move(guard));
  }
  // Rounds up to whole pages, then to a power of two of them. With 4096-byte pages, 9000 bytes
  // need 3 pages and so get 4, which is 16384 bytes.
  const size_t new_page_bytes = page_size * std::bit_ceil((new_total + page_size - 1) / page_size);
  // The old bytes are copied whole before the edit, so they must fit the new page even when the
  // result is smaller. A lone pair shrinking from 9000 to 3000 bytes gets a 4096-byte page that
  // could not take the copy, and goes through the builder.
  if (!split && n > 0 && old_total <= new_page_bytes) {
    // One new leaf: the old leaf's bytes with the pair put in place, which
    // are the bytes the rebuild writes (see LeafMutator), without taking
    // every entry apart and putting it back. The copy of a committed leaf
    // is the most common write of a transaction of scattered keys.
    PageMut fresh = TRY([&]() -> StorageResult<PageMut> {
      // Allocation and registration happen under one lock, so the tracker's policy cannot be seen
      // by another holder of the lock with the page allocated but not entered.
      std::lock_guard lock(page_tracker_->mutex);
      PageMut p = TRY(mem_->allocate_untracked(new_total));
      page_tracker_->policy.insert(p.get_page_number());
      return p;
    }());
    std::span<uint8_t> bytes = fresh.memory_mut();
    std::memcpy(bytes.data(), page.memory().data(), old_total);
    bytes[1] = 0;  // unused; a rebuilt page leaves it zero
    LeafMutator mutator(bytes, shape_.key_width, shape_.value_width);
    if (found) mutator.replace(position, value);
    else mutator.insert(position, key, value);
    first.emplace(std::move(fresh));
  } else {
    // Room for n + 1 pairs is enough in both cases; an overwrite uses one less.
    LeafBuilder builder(mem_, page_tracker_, n + 1, shape_.key_width, shape_.value_width);
    for (size_t i = 0; i < n; ++i) {
      // The new pair goes in front of the entry at its position, and an overwritten entry is then
      // skipped. With keys 10, 20, 30 and a new value for 20, the order is 10, new 20, 30. A key
      // past the last entry is pushed after the loop.
      if (i == position) builder.push(key, value);
      if (found && i == position) continue;
      auto entry = *accessor->entry(i);
      builder.push(entry.first, entry.second);
    }
    if (position == n) builder.push(key, value);
    if (builder.should_split()) {
      auto [a, sep, b] = TRY(builder.build_split());
      separator = copy_of(sep);
      first.emplace(std::move(a));
      second.emplace(std::move(b));
    } else {
      first.emplace(TRY(builder.build()));
    }
  }

  // Only now that the new pages are written may the old leaf go.
  std::optional<RawGuard> previous;
  // The previous value is handed out through a guard on the old page. The guard is made before
  // free_now, which applies to a page of this transaction; a committed page is listed for later
  // release.
  if (found) {
    auto [start, end] = *accessor->value_range(position);
    size_t length = end >= start ? end - start : 0;
    accessor.reset();
    if (editable(number)) {
      previous = RawGuard::on_page(std::move(page), start, length);
      free_now(number);
    } else {
      freed_pages_.push_back(number);
      previous = RawGuard::on_page(std::move(page), start, length);
    }
  } else {
    // No old value has to be handed out, so both views end before the page is released.
    accessor.reset();
    page = PageImpl(number, nullptr);
    conditional_free(number);
  }

  auto value_offset = [&](const PageMut& leaf, size_t i) {
    return *LeafAccessor(leaf.memory(), shape_.key_width, shape_.value_width).offset_of_value(i);
  };
  PageNumber first_number = first->get_page_number();
  if (!second) {
    if (path_) path_->leaf = first_number;
    size_t offset = value_offset(*first, position);
    return InsertionResult{first_number, PENDING_CHECKSUM, std::nullopt,
                           ValueWriteGuard(std::move(*first), offset, value.size()),
                           std::move(previous)};
  }
  PageNumber second_number = second->get_page_number();
  // Tells which half took the new pair. With 3 pairs in the first leaf, position 5 is entry 2 of
  // the second.
  size_t first_count =
      LeafAccessor(first->memory(), shape_.key_width, shape_.value_width).num_pairs();
  std::optional<ValueWriteGuard> guard;
  if (position < first_count) {
    // The separator closes the recorded range on the side where the leaf was cut; the other bound
    // is still the one inherited from the branches.
    if (path_) {
      path_->leaf = first_number;
      path_->upper = separator;
      path_->has_upper = true;
    }
    size_t offset = value_offset(*first, position);
    guard.emplace(std::move(*first), offset, value.size());
  } else {
    if (path_) {
      path_->leaf = second_number;
      path_->lower = separator;
      path_->has_lower = true;
    }
    size_t offset = value_offset(*second, position - first_count);
    guard.emplace(std::move(*second), offset, value.size());
  }
  // The half without the new pair is still open for writing and is let go here; the other one has
  // moved into the guard.
  first.reset();
  second.reset();
  return InsertionResult{first_number, PENDING_CHECKSUM,
                         Sibling{std::move(separator), second_number, PENDING_CHECKSUM},
                         std::move(*guard), std::move(previous)};
}

// Sends the insert into one child and then fits the child's result into this branch, at the least
// cost the result allows: nothing, one rewritten child entry, a separator and sibling added in
// place, or a rebuilt branch that may itself split.
StorageResult<InsertionResult> MutateHelper::insert_branch(PageImpl page, Checksum checksum,
                                                           ByteView key, ByteView value) {
  const PageNumber number = page.get_page_number();
  std::optional<BranchAccessor> accessor;
  accessor.emplace(page, shape_.key_width);
  const size_t n = accessor->num_keys();
  auto [c, child_number] = branch_child_for_key(*accessor, key, shape_);
  const Checksum child_checksum = *accessor->child_checksum(c);
  // Once false it stays false for the rest of the descent: a last child further down is then not
  // the end of the tree.
  if (c < n) rightmost_ = false;
  if (path_) {
    // The child's range, narrowed at every level on the way down.
    if (c > 0) {
      ByteView lower = *accessor->key(c - 1);
      path_->lower.assign(lower.begin(), lower.end());
      path_->has_lower = true;
    }
    // The last child has no key to its right, so it keeps the upper bound from the level above.
    // With keys 10 and 20, child 1 covers keys above 10 up to 20, and child 2 has 10 replaced by
    // 20 as its lower bound.
    if (c < n) {
      ByteView upper = *accessor->key(c);
      path_->upper.assign(upper.begin(), upper.end());
      path_->has_upper = true;
    }
  }

  CheckedPage child =
      TRY(read_tree_page(*mem_, child_number, child_checksum, CacheHint::CheckWriteBuffer, shape_));
  InsertionResult r = TRY(insert_helper(std::move(child), child_checksum, key, value));

  // The child was already pending and was edited in place, so this branch stores the right page
  // and mark already. It is not written and passes its own checksum up unchanged.
  if (!r.sibling && r.page == child_number && r.checksum == child_checksum) {
    return InsertionResult{number, checksum, std::nullopt, std::move(r.value_guard),
                           std::move(r.previous)};
  }

  if (!r.sibling && editable(number)) {
    accessor.reset();
    page = PageImpl(number, nullptr);
    PageMut writable = TRY(mem_->get_page_mut(number));
    BranchMutator(writable.memory_mut()).write_child_page(c, r.page, r.checksum);
    return InsertionResult{number, PENDING_CHECKSUM, std::nullopt, std::move(r.value_guard),
                           std::move(r.previous)};
  }
  // A split child joins its parent in place when the parent is this
  // transaction's single page with room: no copy of the branch, no new page.
  if (r.sibling && number.page_order() == 0 && editable(number) &&
      BranchMutator::sufficient_insert_inplace_space(page.memory(), shape_.key_width,
                                                     r.sibling->separator.size())) {
    // The views are dropped before the same page is opened for writing; the space test above was
    // their last use.
    accessor.reset();
    page = PageImpl(number, nullptr);
    PageMut writable = TRY(mem_->get_page_mut(number));
    // Child c becomes the left half, with the separator and the right half placed directly behind
    // it. If B splits among A, B, C, the branch reads A, key 0, B1, separator, B2, key 1, C.
    BranchMutator(writable.memory_mut())
        .insert_child(c, shape_.key_width, r.page, r.checksum, r.sibling->separator,
                      r.sibling->page, r.sibling->checksum);
    return InsertionResult{number, PENDING_CHECKSUM, std::nullopt, std::move(r.value_guard),
                           std::move(r.previous)};
  }

  // Takes the n + 1 present children and one more for a split child.
  BranchBuilder builder(mem_, page_tracker_, n + 2, shape_.key_width);
  for (size_t i = 0; i <= n; ++i) {
    if (i == c) {
      builder.push_child(r.page, r.checksum);
      if (r.sibling) {
        builder.push_key(r.sibling->separator);
        builder.push_child(r.sibling->page, r.sibling->checksum);
      }
    } else {
      builder.push_child(*accessor->child_page(i), *accessor->child_checksum(i));
    }
    if (i < n) builder.push_key(*accessor->key(i));
  }

  // The page number is provisional; both ways below replace it with that of a newly built branch.
  InsertionResult out{number, PENDING_CHECKSUM, std::nullopt, std::move(r.value_guard),
                      std::move(r.previous)};
  if (builder.should_split()) {
    auto [a, sep, b] = TRY(builder.build_split());
    out.page = a.get_page_number();
    out.sibling = Sibling{copy_of(sep), b.get_page_number(), PENDING_CHECKSUM};
  } else {
    PageMut built = TRY(builder.build());
    out.page = built.get_page_number();
  }
  // The builders have finished reading from this page, so its views can end and its number be
  // released, the new branch or branches being written.
  accessor.reset();
  page = PageImpl(number, nullptr);
  conditional_free(number);
  return out;
}

// ----------------------------------------------------------------- deletion

StorageResult<std::optional<RawGuard>> MutateHelper::remove(ByteView key) {
  // An empty tree has nothing to remove; an empty guard reports an absent key here and at all
  // levels below.
  if (!root_) return std::optional<RawGuard>();
  BtreeHeader header = *root_;
  CheckedPage root_page =
      TRY(read_tree_page(*mem_, header.root, header.checksum, CacheHint::CheckWriteBuffer, shape_));
  auto [result, guard] = TRY(delete_helper(std::move(root_page), header.checksum, key));
  // The guard exists exactly when an entry was found, so an absent key leaves the count as it was.
  uint64_t length = guard ? header.length - 1 : header.length;

  std::optional<BtreeHeader> new_root;
  if (auto* kept = std::get_if<Kept>(&result)) {
    new_root = BtreeHeader{kept->page, kept->checksum, length};
  } else if (auto* collapsed = std::get_if<BranchCollapsed>(&result)) {
    // The root branch came down to one child, which becomes the root itself: the tree loses a
    // level.
    new_root = BtreeHeader{collapsed->page, collapsed->checksum, length};
  } else if (std::holds_alternative<LeafEmptied>(result)) {
    // The last entry of a root leaf went, and an empty tree is stored as no root at all.
    new_root = std::nullopt;
  } else if (auto* leaf = std::get_if<LeafUnderfull>(&result)) {
    // No neighbour to merge with at the root: the rest becomes the root leaf.
    LeafAccessor accessor(leaf->page.memory(), shape_.key_width, shape_.value_width);
    // The underfull leaf's page still contains the removed entry, so n counts it and n - 1 entries
    // are left to write.
    size_t n = accessor.num_pairs();
    LeafBuilder builder(mem_, page_tracker_, n - 1, shape_.key_width, shape_.value_width);
    builder.push_all_except(accessor, leaf->removed_index);
    PageMut built = TRY(builder.build());
    // A root leaf holds the whole tree, so the header's count must agree with it: 5 entries before
    // the removal mean a length of 4 now. A difference stops the program before the header is
    // replaced.
    if (length != n - 1) {
      base::panic("assertion failed: tree length " + std::to_string(length) +
                  " differs from root leaf entries " + std::to_string(n - 1));
    }
    new_root = BtreeHeader{built.get_page_number(), PENDING_CHECKSUM, length};
  } else {
    // The root may stay below the fill threshold, having no neighbour to merge with, so its
    // remaining children and keys are written as they are.
    auto& branch = std::get<BranchUnderfull>(result);
    BranchBuilder builder(mem_, page_tracker_, branch.children.size(), shape_.key_width);
    for (auto [child, sum] : branch.children) builder.push_child(child, sum);
    for (const auto& k : branch.keys) builder.push_key(k);
    PageMut built = TRY(builder.build());
    new_root = BtreeHeader{built.get_page_number(), PENDING_CHECKSUM, length};
  }
  root_ = new_root;
  return std::move(guard);
}

StorageResult<MutateHelper::Deleted> MutateHelper::delete_helper(CheckedPage page, Checksum checksum,
                                                                 ByteView key) {
  if (page.kind == LEAF) return delete_leaf(std::move(page.page), checksum, key);
  return delete_branch(std::move(page.page), checksum, key);
}

// Finds the entry and reports what remains of the leaf. Kept names a page that can stand in the
// parent; LeafEmptied and LeafUnderfull leave the repair to the parent, which alone can reach a
// neighbour.
StorageResult<MutateHelper::Deleted> MutateHelper::delete_leaf(PageImpl page, Checksum checksum,
                                                               ByteView key) {
  const PageNumber number = page.get_page_number();
  std::optional<LeafAccessor> accessor;
  accessor.emplace(page.memory(), shape_.key_width, shape_.value_width);
  const size_t n = accessor->num_pairs();
  auto [position, found] = leaf_search(*accessor, key, shape_);
  // The missing guard tells the callers that the key was absent, and they leave their pages alone.
  if (!found) return Deleted{Kept{number, checksum}, std::nullopt};

  const size_t remaining = accessor->length_of_pairs(0, n) -
                           accessor->length_of_pairs(position, position + 1);
  const size_t arrays = (shape_.key_width ? 0 : 4) + (shape_.value_width ? 0 : 4);
  // Size of the leaf without the entry. Ten pairs of variable width totalling 1000 bytes, less one
  // of 100, need 4 + 8 * 9 + 900 = 976 bytes. With 4096-byte pages the threshold is 1365, so such
  // a leaf is underfull.
  const size_t required = 4 + arrays * (n - 1) + remaining;
  const size_t threshold = mem_->get_page_size() / 3;
  const bool in_place = editable(number);
  auto [start, end] = *accessor->value_range(position);
  const size_t length = end >= start ? end - start : 0;

  // The last entry is excluded, since an empty leaf has to be unlinked from its parent, and so is
  // a leaf that would fall below the threshold and needs a merge.
  if (in_place && n != 1 && required >= threshold) {
    // The entry leaves the leaf when the caller releases the value's guard.
    accessor.reset();
    page = PageImpl(number, nullptr);
    PageMut writable = TRY(mem_->get_page_mut(number));
    return Deleted{Kept{number, PENDING_CHECKSUM},
                   RawGuard::remove_on_release(std::move(writable), start, length, position,
                                               shape_.key_width, shape_.value_width)};
  }

  DeletionResult result;
  if (n == 1) {
    result = LeafEmptied{};
  } else if (required < threshold) {
    // No page is written for the remainder, as the parent would merge it at once. The page is
    // passed on with the index of the entry to leave out.
    result = LeafUnderfull{page, position};
  } else {
    LeafBuilder builder(mem_, page_tracker_, n - 1, shape_.key_width, shape_.value_width);
    builder.push_all_except(*accessor, position);
    PageMut built = TRY(builder.build());
    result = Kept{built.get_page_number(), PENDING_CHECKSUM};
  }
  accessor.reset();
  // The removed value is read from the old leaf, which still contains it, whatever became of the
  // other entries.
  RawGuard guard = RawGuard::on_page(std::move(page), start, length);
  if (in_place) free_now(number);
  else freed_pages_.push_back(number);
  return Deleted{std::move(result), std::move(guard)};
}

// Removes the key below one child and repairs this branch. A kept child needs at most a new entry;
// an emptied leaf is dropped with one key; a child that became too small is merged with a direct
// neighbour. The branch may shrink in turn and reports that upward in the same way.
StorageResult<MutateHelper::Deleted> MutateHelper::delete_branch(PageImpl page, Checksum checksum,
                                                                 ByteView key) {
  const PageNumber number = page.get_page_number();
  const size_t page_size = mem_->get_page_size();
  std::optional<BranchAccessor> accessor;
  accessor.emplace(page, shape_.key_width);
  const size_t n = accessor->num_keys();
  auto [c, child_number] = branch_child_for_key(*accessor, key, shape_);
  const Checksum child_checksum = *accessor->child_checksum(c);

  CheckedPage child =
      TRY(read_tree_page(*mem_, child_number, child_checksum, CacheHint::CheckWriteBuffer, shape_));
  auto [result, guard] = TRY(delete_helper(std::move(child), child_checksum, key));
  // Key not found: the branch and its checksum stand as they were.
  if (!guard) return Deleted{Kept{number, checksum}, std::nullopt};

  if (auto* kept = std::get_if<Kept>(&result)) {
    // The child was edited in place and was pending before, so what this branch stores about it is
    // still right.
    if (kept->page == child_number && kept->checksum == child_checksum) {
      return Deleted{Kept{number, checksum}, std::move(guard)};
    }
    if (editable(number)) {
      accessor.reset();
      page = PageImpl(number, nullptr);
      PageMut writable = TRY(mem_->get_page_mut(number));
      BranchMutator(writable.memory_mut()).write_child_page(c, kept->page, kept->checksum);
      return Deleted{Kept{number, PENDING_CHECKSUM}, std::move(guard)};
    }
    BranchBuilder builder(mem_, page_tracker_, n + 1, shape_.key_width);
    push_all_replacing(builder, *accessor, c, kept->page, kept->checksum);
    PageMut built = TRY(builder.build());
    accessor.reset();
    page = PageImpl(number, nullptr);
    conditional_free(number);
    return Deleted{Kept{built.get_page_number(), PENDING_CHECKSUM}, std::move(guard)};
  }

  // The merge partner of child c: its left neighbour, or child 1 for child 0.
  const size_t m = c == 0 ? 1 : c - 1;
  // The two children are adjacent and key lo is the one between them. For c = 2 the partner is 1
  // and the separator key 1; for c = 0 the partner is 1 and the separator key 0.
  const size_t lo = std::min(c, m);
  const size_t hi = std::max(c, m);
  std::optional<PageNumber> partner_to_free;

  // A removal never adds children: two of them turn into one or two, so the present n + 1 is the
  // upper limit.
  BranchBuilder builder(mem_, page_tracker_, n + 1, shape_.key_width);
  // Pages and owned bytes the builders point into stay alive until the branch
  // is finalized.
  std::optional<PageImpl> partner;
  std::vector<ByteString> held_keys;
  std::optional<ByteString> held_separator;

  // Rebuilds this branch with children lo and hi replaced by the merge result.
  auto rebuild_around = [&](std::vector<std::pair<PageNumber, Checksum>> merged,
                            std::optional<ByteView> merged_separator) {
    // Child c is passed over and the merge result is written when the loop reaches the partner,
    // followed by the key right of the pair. Key lo is dropped or gives way to the new separator.
    // With four children, c = 2 and partner 1, a single merged page gives child 0, key 0, merged,
    // key 2, child 3.
    for (size_t i = 0; i <= n; ++i) {
      if (i == c) continue;
      if (i != m) {
        builder.push_child(*accessor->child_page(i), *accessor->child_checksum(i));
        if (i < n) builder.push_key(*accessor->key(i));
        continue;
      }
      builder.push_child(merged[0].first, merged[0].second);
      if (merged.size() == 2) {
        builder.push_key(*merged_separator);
        builder.push_child(merged[1].first, merged[1].second);
      }
      if (hi < n) builder.push_key(*accessor->key(hi));
    }
  };

  if (std::holds_alternative<LeafEmptied>(result)) {
    // One key must go with the child: the one to its right, or the last key if the last child
    // went. With children A, B, C and keys 10, 20, losing B leaves A, 10, C, and losing C leaves
    // A, 10, B.
    const size_t e = c == n ? n - 1 : n;
    for (size_t i = 0; i <= n; ++i) {
      if (i != c) builder.push_child(*accessor->child_page(i), *accessor->child_checksum(i));
    }
    for (size_t i = 0; i < e; ++i) {
      if (i != c) builder.push_key(*accessor->key(i));
    }
  } else if (auto* under = std::get_if<LeafUnderfull>(&result)) {
    LeafAccessor u(under->page.memory(), shape_.key_width, shape_.value_width);
    PageNumber partner_number = *accessor->child_page(m);
    CheckedPage checked = TRY(read_tree_page(*mem_, partner_number, *accessor->child_checksum(m),
                                             CacheHint::CheckWriteBuffer, shape_));
    const uint8_t partner_kind = checked.kind;
    partner.emplace(std::move(checked.page));
    // Leaves lie at one depth, so the neighbour of a leaf must be a leaf. Anything else means the
    // stored tree is damaged and is reported as an error.
    if (partner_kind != LEAF) {
      return base::fail(StorageError::corrupted("Branch page " + number.debug_string() +
                                                " mixes leaf and branch children"));
    }
    LeafAccessor l(partner->memory(), shape_.key_width, shape_.value_width);
    if (l.num_pairs() == 1 && l.total_length() >= page_size) {
      // A partner that fills a page on its own is left alone.
      LeafBuilder leaf_builder(mem_, page_tracker_, u.num_pairs() - 1, shape_.key_width,
                               shape_.value_width);
      leaf_builder.push_all_except(u, under->removed_index);
      PageMut built = TRY(leaf_builder.build());
      // The small leaf stays on its own beside the partner. The partner is still linked, so
      // partner_to_free remains empty.
      push_all_replacing(builder, *accessor, c, built.get_page_number(), PENDING_CHECKSUM);
    } else {
      LeafBuilder leaf_builder(mem_, page_tracker_, u.num_pairs() + l.num_pairs() - 1,
                               shape_.key_width, shape_.value_width);
      // The child with the lower keys goes first, since the builder must receive the entries in
      // key order.
      if (c < m) {
        leaf_builder.push_all_except(u, under->removed_index);
        leaf_builder.push_all_except(l, std::nullopt);
      } else {
        leaf_builder.push_all_except(l, std::nullopt);
        leaf_builder.push_all_except(u, under->removed_index);
      }
      if (leaf_builder.should_split()) {
        auto [a, sep, b] = TRY(leaf_builder.build_split());
        // The copy lives outside this block because the branch builder refers to its bytes until
        // the branch is finalized.
        held_separator = copy_of(sep);
        rebuild_around({{a.get_page_number(), PENDING_CHECKSUM},
                        {b.get_page_number(), PENDING_CHECKSUM}},
                       ByteView(*held_separator));
      } else {
        PageMut built = TRY(leaf_builder.build());
        rebuild_around({{built.get_page_number(), PENDING_CHECKSUM}}, std::nullopt);
      }
      // Both leaves' entries are now in new pages, so the partner is released along with this
      // branch further down.
      partner_to_free = partner_number;
    }
  } else {
    // A child branch below the fill threshold, or left with a single child:
    // merge it into its neighbour, moving separator lo down between them.
    std::vector<std::pair<PageNumber, Checksum>> children;
    if (auto* bu = std::get_if<BranchUnderfull>(&result)) {
      children = bu->children;
      // The keys move to the outer vector, since the merging builder points into them. A collapsed
      // child brings one child and no keys, and leaves the vector empty.
      held_keys = std::move(bu->keys);
    } else {
      auto& bc = std::get<BranchCollapsed>(result);
      children.emplace_back(bc.page, bc.checksum);
    }
    PageNumber partner_number = *accessor->child_page(m);
    CheckedPage checked = TRY(read_tree_page(*mem_, partner_number, *accessor->child_checksum(m),
                                             CacheHint::CheckWriteBuffer, shape_));
    const uint8_t partner_kind = checked.kind;
    partner.emplace(std::move(checked.page));
    if (partner_kind != BRANCH) {
      return base::fail(StorageError::corrupted("Branch page " + number.debug_string() +
                                                " mixes leaf and branch children"));
    }
    BranchAccessor neighbour(*partner, shape_.key_width);
    // Each side has one key less than it has children, so joining them leaves a gap of one key,
    // which s fills. A neighbour with 3 children and 2 keys plus a single child gives 4 children
    // and needs 3 keys.
    ByteView s = *accessor->key(lo);
    BranchBuilder merged(mem_, page_tracker_, neighbour.num_keys() + 1 + children.size(),
                         shape_.key_width);
    if (c < m) {
      for (auto [p, sum] : children) merged.push_child(p, sum);
      for (const auto& k : held_keys) merged.push_key(k);
      merged.push_key(s);
      merged.push_all(neighbour);
    } else {
      merged.push_all(neighbour);
      merged.push_key(s);
      for (auto [p, sum] : children) merged.push_child(p, sum);
      for (const auto& k : held_keys) merged.push_key(k);
    }
    // A well-filled neighbour can make the joined branch too large for a page. It is then divided
    // again, and its new separator takes the place of key lo here.
    if (merged.should_split()) {
      auto [a, sep, b] = TRY(merged.build_split());
      held_separator = copy_of(sep);
      rebuild_around({{a.get_page_number(), PENDING_CHECKSUM},
                      {b.get_page_number(), PENDING_CHECKSUM}},
                     ByteView(*held_separator));
    } else {
      PageMut built = TRY(merged.build());
      rebuild_around({{built.get_page_number(), PENDING_CHECKSUM}}, std::nullopt);
    }
    partner_to_free = partner_number;
  }

  // The merge may have cost this branch a child, so its own fill is judged now. The builder is
  // used up by this call, after which the pages it pointed into may be let go.
  DeletionResult finished = TRY(finalize_branch_builder(std::move(builder)));
  accessor.reset();
  partner.reset();
  page = PageImpl(number, nullptr);
  // Set only when the partner's content moved into new pages.
  if (partner_to_free) conditional_free(*partner_to_free);
  conditional_free(number);
  return Deleted{std::move(finished), std::move(guard)};
}

// Decides whether a branch is worth writing. Below the limits it hands the children and keys to
// the caller unwritten, which saves a page that the next merge would discard.
StorageResult<DeletionResult> MutateHelper::finalize_branch_builder(BranchBuilder builder) {
  const size_t children = builder.child_count();
  MAROLIN_ASSERT(children > 0);
  // A branch with a single child separates nothing, so the child itself is passed up with its
  // checksum.
  if (children == 1) {
    auto [page, checksum] = builder.into_parts().first[0];
    return DeletionResult(BranchCollapsed{page, checksum});
  }
  const size_t per_key = shape_.key_width ? 24 : 28;
  // The size the branch would take, held against a third of a page. With 4096-byte pages and fixed
  // 8-byte keys, 41 keys come to 32 + 41 * 32 = 1344 bytes, under the limit of 1365, while 42 keys
  // come to 1376 and are written.
  const size_t size = 32 + per_key * builder.key_count() + builder.total_key_bytes();
  if (size < mem_->get_page_size() / 3) {
    auto [list, keys] = builder.into_parts();
    return DeletionResult(BranchUnderfull{std::move(list), std::move(keys)});
  }
  PageMut built = TRY(std::move(builder).build());
  return DeletionResult(Kept{built.get_page_number(), PENDING_CHECKSUM});
}

// --------------------------------------------------------- in-place overwrite

StorageResult<void> MutateHelper::insert_inplace(ByteView key, ByteView value) {
  // Overwrites a present value without allocating or freeing a page, so the helper must be allowed
  // to edit this transaction's pages. An empty tree or an absent key is a caller's mistake and
  // panics.
  MAROLIN_ASSERT(modify_uncommitted_);
  if (!root_) base::panic("Key not found (tree is empty)");
  BtreeHeader header = *root_;
  PageMut root_page = TRY(mem_->get_page_mut(header.root));
  TRY_VOID(insert_inplace_helper(std::move(root_page), key, value));
  // Page and entry count stay; only the checksum is marked as out of date.
  root_ = BtreeHeader{header.root, PENDING_CHECKSUM, header.length};
  return {};
}

// Checks on the way down and writes on the way back. The leaf is changed only after all pages of
// the path were opened and tested, so a returned error means that nothing was written.
StorageResult<void> MutateHelper::insert_inplace_helper(PageMut page, ByteView key,
                                                        ByteView value) {
  if (!mem_->uncommitted(page.get_page_number())) {
    base::panic("assertion failed: self.mem.uncommitted(page.get_page_number())");
  }
  uint8_t kind = TRY(own_page_kind(page, shape_));
  if (kind == LEAF) {
    // Declared outside the block so that the read access ends before the page is written.
    size_t position;
    {
      LeafAccessor accessor(page.memory(), shape_.key_width, shape_.value_width);
      auto [pos, found] = leaf_search(accessor, key, shape_);
      if (!found) base::panic("assertion failed: found");
      size_t old_len = accessor.entry(pos)->second.size();
      // A value no longer than the old one fits the leaf in any case, so no split can arise, which
      // this method could not carry out.
      if (value.size() > old_len) base::panic("assertion failed: value.len() <= old_len");
      position = pos;
    }
    LeafMutator(page.memory_mut(), shape_.key_width, shape_.value_width).replace(position, value);
    return {};
  }
  size_t c;
  PageNumber child_number;
  {
    BranchAccessor accessor(page, shape_.key_width);
    std::tie(c, child_number) = branch_child_for_key(accessor, key, shape_);
  }
  PageMut child = TRY(mem_->get_page_mut(child_number));
  TRY_VOID(insert_inplace_helper(std::move(child), key, value));
  // The child keeps its page number, but the checksum stored for it no longer matches its bytes,
  // so it is marked pending at every level up to the root.
  BranchMutator(page.memory_mut()).write_child_page(c, child_number, PENDING_CHECKSUM);
  return {};
}

}  // namespace zelk
