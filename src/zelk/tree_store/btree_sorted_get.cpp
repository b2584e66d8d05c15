#include "zelk/tree_store/btree_sorted_get.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "base/le.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {
namespace {

// Deeper than any tree of a file that fits the layout: a walk this deep has
// met a page that leads back up (a damaged file), and stops.
constexpr unsigned kMaxDepth = 48;

// A child of a branch and the keys [lo, hi) of the list that it covers.
struct Group {
  PageNumber child;
  Checksum checksum;  // what the branch records for the child
  size_t lo, hi;
  uint64_t offset = 0, length = 0;
  const uint8_t* mapped = nullptr;  // the page in place in a mapped file
  // For a mapped page: what the file remembers its passed checks by (see
  // PagedCachedFile::view_fingerprint), and whether it already did when the
  // page was first looked up.
  uint64_t fingerprint = 0;
  bool checked = false;
};

// How many leaves ahead of the one being read a walk asks for the next
// pages' headers.
constexpr size_t kPrefetchAhead = 4;
// How much of each value found in a leaf is asked for before the values are
// handed over (a game record's header and the start of its moves).
constexpr size_t kPrefetchBytes = 256;

class Walker {
 public:
  Walker(TransactionalMemory& mem, CacheHint hint, const TreeShape& shape, SortedKeys& keys,
         SortedGetReads reads)
      : mem_(mem), hint_(hint), shape_(shape), keys_(keys), reads_(reads), levels_(kMaxDepth + 1) {
    if (shape.key_width == size_t(4) && shape.compare == &Value<uint32_t>::compare &&
        keys.u32_keys().size() == keys.size())
      ints_ = keys.u32_keys();
  }

  StorageResult<void> run(const BtreeHeader& root) {
    if (keys_.size() == 0) return {};
    CheckedPage page = TRY(read_tree_page(mem_, root.root, root.checksum, hint_, shape_));
    return visit(page.page.memory(), page.kind, 0, keys_.size(), 0);
  }

 private:
  // What one level of the descent reuses from branch to branch.
  struct Level {
    std::vector<Group> groups;
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;

    uint8_t* room(size_t n) {
      if (n > capacity) {
        buffer.reset(new uint8_t[n]);
        capacity = n;
      }
      return buffer.get();
    }
  };

  StorageResult<void> visit(ByteView page, uint8_t kind, size_t lo, size_t hi, unsigned depth) {
    if (kind == LEAF) return leaf(page, lo, hi);
    return branch(page, lo, hi, depth);
  }

  StorageResult<void> leaf(ByteView page, size_t lo, size_t hi) {
    LeafAccessor leaf(page, shape_.key_width, shape_.value_width);
    const size_t n = leaf.num_pairs();
    const CheckedLeafLayout layout(page, n, shape_);
    // The values are found first and their first bytes asked for before any
    // is used: a page taken in place is still in memory, not in the
    // processor's cache, and the loads then overlap.
    hits_.clear();
    auto hit = [&](size_t i, size_t p) {
      auto [start, end] = layout.value(p);
      const size_t ahead = std::min(end, start + kPrefetchBytes);
      for (size_t at = start; at < ahead; at += 64) __builtin_prefetch(page.data() + at);
      hits_.push_back(Hit{i, start, end});
    };
    if (!ints_.empty()) {
      // Both lists ascend: one merge. A repeated key finds the same entry.
      const uint8_t* stored = page.data() + layout.keys_start();
      size_t p = 0;
      for (size_t i = lo; i < hi; ++i) {
        const uint32_t key = ints_[i];
        while (p < n && base::load_u32(stored + 4 * p) < key) ++p;
        if (p == n) break;
        if (base::load_u32(stored + 4 * p) == key) hit(i, p);
      }
    } else {
      for (size_t i = lo; i < hi; ++i) {
        auto [p, found] = leaf_search(leaf, keys_.key(i), shape_);
        if (found) hit(i, p);
      }
    }
    for (const Hit& h : hits_) {
      if (!TRY(keys_.found(h.index, page.subspan(h.start, h.end - h.start)))) {
        stopped_ = true;
        return {};
      }
    }
    return {};
  }

  // The leaf of group g taken in place, recorded in the group with whether
  // it passed its checks before; none when the file is not mapped (or the
  // page lies outside the layout, which the read then reports). Asked a few
  // leaves ahead of use, so the lookup in the file's table of checked pages
  // waits on memory side by side with the page's own bytes.
  std::optional<ByteView> mapped_leaf(Group& group) {
    if (!group.mapped) {
      auto extent = mem_.page_extent(group.child);
      if (!extent) return std::nullopt;
      auto bytes = mem_.storage().view(extent->first, extent->second);
      if (!bytes) return std::nullopt;
      group.offset = extent->first;
      group.length = extent->second;
      group.mapped = bytes->data();
      PagedCachedFile& file = mem_.storage();
      group.fingerprint = PagedCachedFile::view_fingerprint(group.offset, group.child.to_u64(), group.checksum,
                                                            shape_.key_width, shape_.value_width);
      group.checked = file.view_checked(group.fingerprint);
    }
    return ByteView(group.mapped, group.length);
  }

  // The kind of a leaf taken in place (mapped_leaf), checked for its layout
  // and against the checksum its parent records unless the file remembers
  // that it passed both.
  StorageResult<uint8_t> checked_in_place(const Group& group, ByteView bytes) {
    if (group.checked) return bytes[0];
    PagedCachedFile& file = mem_.storage();
    uint8_t kind = TRY(verify_tree_page(bytes, group.child, shape_, group.checksum));
    file.note_view_checked(group.fingerprint);
    return kind;
  }

  StorageResult<void> branch(ByteView page, size_t lo, size_t hi, unsigned depth) {
    if (depth >= kMaxDepth) return base::fail(StorageError::corrupted("tree deeper than the file allows"));
    Level& level = levels_[depth];
    BranchAccessor branch(page, shape_.key_width);
    // Cut the keys into the runs each child covers.
    level.groups.clear();
    TRY_VOID(ints_.empty() ? group_keys(branch, lo, hi, level.groups)
                           : group_ints(branch, lo, hi, level.groups));
    // The first child says what lies below: branches go through the read
    // cache (few, and read again by every walk); leaves are taken in place
    // from a file mapped into memory, else from the cache, else read in
    // runs.
    bool leaves_below = false;
    size_t ahead = 1;  // the first group not yet asked for ahead
    for (size_t g = 0; g < level.groups.size();) {
      const Group first = level.groups[g];
      if (g > 0 && leaves_below && hint_ == CacheHint::CommittedOnly && reads_.in_place) {
        for (; ahead < level.groups.size() && ahead <= g + kPrefetchAhead; ++ahead) {
          if (auto page = mapped_leaf(level.groups[ahead])) {
            __builtin_prefetch(page->data());
            __builtin_prefetch(page->data() + 64);
          }
        }
        if (auto bytes = mapped_leaf(level.groups[g])) {
          uint8_t kind = TRY(checked_in_place(level.groups[g], *bytes));
          TRY_VOID(visit(*bytes, kind, first.lo, first.hi, depth + 1));
          if (stopped_) return {};
          ++g;
          continue;
        }
      }
      if (g == 0 || !leaves_below || hint_ != CacheHint::CommittedOnly ||
          mem_.committed_page_cached(first.child)) {
        CheckedPage child = TRY(read_tree_page(mem_, first.child, first.checksum, hint_, shape_));
        if (g == 0) leaves_below = child.kind == LEAF;
        TRY_VOID(visit(child.page.memory(), child.kind, first.lo, first.hi, depth + 1));
        if (stopped_) return {};
        ++g;
        continue;
      }
      g = TRY(read_run(level, g, depth));
      if (stopped_) return {};
    }
    return {};
  }

  // The groups of keys [lo, hi): a search for each group's first key, then
  // its run up to that child's separator. A key equal to separator c
  // belongs to child c.
  StorageResult<void> group_keys(const BranchAccessor& branch, size_t lo, size_t hi,
                                 std::vector<Group>& groups) {
    const size_t separators = branch.num_keys();
    for (size_t i = lo; i < hi;) {
      auto [c, child] = branch_child_for_key(branch, keys_.key(i), shape_);
      size_t j = i + 1;
      if (c < separators) {
        auto separator = branch.key(c);
        if (!separator) return base::fail(StorageError::corrupted("branch key outside its page"));
        while (j < hi && shape_.compare(keys_.key(j), *separator) <= 0) ++j;
      } else {
        j = hi;
      }
      groups.push_back(Group{child, *branch.child_checksum(c), i, j});
      i = j;
    }
    return {};
  }

  // The groups of keys [lo, hi) for an integer-keyed branch, by merging the
  // keys with the separators: a key equal to separator c belongs to child c.
  StorageResult<void> group_ints(const BranchAccessor& branch, size_t lo, size_t hi,
                                 std::vector<Group>& groups) {
    const size_t separators = branch.num_keys();
    const uint8_t* stored = nullptr;
    if (separators > 0) {
      // Fixed-width separators lie back to back.
      auto first = branch.key(0);
      auto last = branch.key(separators - 1);
      if (!first || !last || last->data() != first->data() + 4 * (separators - 1))
        return base::fail(StorageError::corrupted("branch key outside its page"));
      stored = first->data();
    }
    size_t c = 0;
    for (size_t i = lo; i < hi;) {
      const uint32_t key = ints_[i];
      while (c < separators && base::load_u32(stored + 4 * c) < key) ++c;
      size_t j = i + 1;
      if (c < separators) {
        const uint32_t separator = base::load_u32(stored + 4 * c);
        while (j < hi && ints_[j] <= separator) ++j;
      } else {
        j = hi;
      }
      auto child = branch.child_page(c);
      auto checksum = branch.child_checksum(c);
      if (!child || !checksum) return base::fail(StorageError::corrupted("branch child outside its page"));
      groups.push_back(Group{*child, *checksum, i, j});
      i = j;
    }
    return {};
  }

  // Reads the uncached leaves from group g on that lie close together in
  // file order with one read, and visits them; gives the group after them.
  StorageResult<size_t> read_run(Level& level, size_t g, unsigned depth) {
    auto& groups = level.groups;
    auto [start, length] = TRY(mem_.page_extent(groups[g].child));
    groups[g].offset = start;
    groups[g].length = length;
    uint64_t end = start + length;
    size_t last = g + 1;
    for (; last < groups.size(); ++last) {
      Group& next = groups[last];
      if (mem_.committed_page_cached(next.child)) break;
      auto extent = mem_.page_extent(next.child);
      if (!extent) break;  // read alone, where its error is reported
      auto [offset, size] = *extent;
      if (offset < end || offset - end > reads_.join_gap || offset + size - start > reads_.limit) break;
      next.offset = offset;
      next.length = size;
      end = offset + size;
    }
    std::span<uint8_t> bytes(level.room(end - start), end - start);
    if (!mem_.storage().read_ahead(start, bytes)) {
      // Read page by page instead, where a failure is met and reported the
      // usual way.
      for (size_t k = g; k < last; ++k) {
        CheckedPage child = TRY(read_tree_page(mem_, groups[k].child, groups[k].checksum, hint_, shape_));
        TRY_VOID(visit(child.page.memory(), child.kind, groups[k].lo, groups[k].hi, depth + 1));
        if (stopped_) return last;
      }
      return last;
    }
    for (size_t k = g; k < last; ++k) {
      const Group child = groups[k];
      ByteView page = bytes.subspan(child.offset - start, child.length);
      uint8_t kind = TRY(verify_tree_page(page, child.child, shape_, child.checksum));
      mem_.storage().offer_to_read_cache(child.offset, page);
      TRY_VOID(visit(page, kind, child.lo, child.hi, depth + 1));
      if (stopped_) return last;
    }
    return last;
  }

  TransactionalMemory& mem_;
  CacheHint hint_;
  const TreeShape& shape_;
  SortedKeys& keys_;
  SortedGetReads reads_;
  std::vector<Level> levels_;
  // The keys one leaf answers: list index and value bytes.
  struct Hit {
    size_t index, start, end;
  };
  std::vector<Hit> hits_;
  bool stopped_ = false;
  // The keys as integers when the tree is ordered as such (else empty).
  std::span<const uint32_t> ints_;
};

}  // namespace

StorageResult<void> btree_get_sorted(TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                     CacheHint hint, const TreeShape& shape, SortedKeys& keys,
                                     SortedGetReads reads) {
  if (!root) return {};
  return Walker(mem, hint, shape, keys, reads).run(*root);
}

}  // namespace zelk
