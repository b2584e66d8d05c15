// Sorted runs into multimap tables. The run is grouped by key, and one bulk
// merge of the outer tree hands each key's distinct values to a collection
// merge: a new key gets its whole set at once (inline while the leaf image
// stays below half a page, else a value sub-tree built in bulk), an inline
// set takes the new values (moving to a sub-tree past the same limit a
// single insert obeys), and a sub-tree takes them in a bulk merge of its
// own, so values appended at the end of a large set cost a share of one
// leaf. A set only ever grows here, so the form a key ends in is the one
// inserting its pairs one by one would give.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "base/panic.h"
#include "zelk/multimap_table.h"
#include "zelk/tree_store/btree_bulk.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {
namespace {

size_t value_bytes(std::span<const SortedEntry> values) {
  size_t n = 0;
  for (const auto& v : values) n += v.first.size();
  return n;
}

// Appends an inline collection of the values: the kind byte and the leaf
// image build_inline_leaf writes.
void append_inline(ByteString& out, std::span<const SortedEntry> values, Width value_width) {
  const size_t bytes = value_bytes(values);
  const size_t size = inline_leaf_required(values.size(), bytes, value_width);
  const size_t at = out.size();
  out.resize(at + 1 + size, 0);
  out[at] = uint8_t(DynamicCollectionType::Inline);
  RawLeafBuilder builder(std::span<uint8_t>(out).subspan(at + 1, size), values.size(),
                         value_width, size_t(0), bytes);
  for (const auto& v : values) builder.append(v.first, {});
  builder.finish();
}

void append_subtree(ByteString& out, const BtreeHeader& header) {
  out.push_back(uint8_t(DynamicCollectionType::SubtreeV2));
  auto bytes = header.to_le_bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Whether a collection leaves nothing for the commit to settle: an inline
// set, or a sub-tree whose header carries its final checksum. A merge
// writes a sub-tree's pages with their checksums taken (nothing in a value
// tree waits for the commit), so the sub-trees a batch wrote qualify; a
// sub-tree an earlier change of this transaction left pending does not,
// nor does one whose root has been opened for writing since its checksum
// was noted.
bool settled_collection(const TransactionalMemory& mem, ByteView collection) {
  if (collection.empty()) return false;
  if (collection[0] == uint8_t(DynamicCollectionType::Inline)) return true;
  auto header = DynamicCollection::subtree_header(collection);
  if (!header || !*header || (*header)->checksum == PENDING_CHECKSUM) return false;
  if (!mem.uncommitted((*header)->root)) return true;
  return mem.final_checksum((*header)->root) == (*header)->checksum;
}

// Keeps every stored value of a sub-tree: its entries are empty.
StorageResult<bool> keep_stored(size_t, std::optional<ByteView> stored, ByteString&) {
  return !stored.has_value();
}

// Merges runs of values into the collections of one multimap table.
class CollectionMerge {
 public:
  // Key k's values are pairs[starts[k] .. starts[k + 1]), ascending.
  // `tracking`: whether the transaction tracks the pages it allocates.
  CollectionMerge(const SortedRun& pairs, const std::vector<size_t>& starts,
                  std::shared_ptr<TransactionalMemory> mem, std::vector<PageNumber>& freed_pages,
                  std::shared_ptr<SharedPageTracker> tracker, const MultimapShape& shape, bool tracking)
      : pairs_(pairs),
        starts_(starts),
        mem_(std::move(mem)),
        freed_pages_(freed_pages),
        tracker_(std::move(tracker)),
        shape_(shape),
        page_size_(mem_->get_page_size()),
        tracking_(tracking) {}

  // The collection that holds `stored` (none for a new key) and key k's
  // values, appended to `out`; false when every value was there already.
  // Counts the values added.
  StorageResult<bool> merge(size_t k, std::optional<ByteView> stored, ByteString& out) {
    group_.clear();
    for (size_t t = starts_[k]; t < starts_[k + 1]; ++t) {
      ByteView v = pairs_.value(t);
      if (!group_.empty() && shape_.values.compare(group_.back().first, v) == 0) continue;
      group_.emplace_back(v, ByteView());
    }
    const std::span<const SortedEntry> values = group_;
    const Width value_width = shape_.values.key_width;
    if (!stored) {
      TRY_VOID(append_set(values, out));
      added_ += values.size();
      return true;
    }
    auto parsed = TRY(DynamicCollection::parse(*stored, value_width, shape_.value_valid,
                                               shape_.values.compare));
    if (auto* in = std::get_if<InlineCollection>(&parsed)) {
      LeafAccessor leaf(in->leaf, value_width, size_t(0));
      const size_t n = leaf.num_pairs();
      merged_.clear();
      merged_.reserve(n + values.size());
      size_t i = 0, j = 0, fresh = 0;
      while (i < n || j < values.size()) {
        if (j == values.size()) {
          merged_.emplace_back(leaf.key_unchecked(i++), ByteView());
          continue;
        }
        if (i == n) {
          merged_.push_back(values[j++]);
          ++fresh;
          continue;
        }
        auto order = shape_.values.compare(values[j].first, leaf.key_unchecked(i));
        if (order < 0) {
          merged_.push_back(values[j++]);
          ++fresh;
        } else {
          merged_.emplace_back(leaf.key_unchecked(i++), ByteView());
          if (order == 0) ++j;
        }
      }
      if (fresh == 0) return false;
      TRY_VOID(append_set(merged_, out));
      added_ += fresh;
      return true;
    }

    const BtreeHeader header = std::get<BtreeHeader>(parsed);
    std::optional<BtreeHeader> root = header;
    BulkMerge tree(root, mem_, freed_pages_, tracker_, shape_.values);
    tree.assume_tracking(tracking_);
    static const BulkValueFn keep = keep_stored;
    TRY_VOID(tree.merge(SpanRun(values), &keep));
    // With nothing new, no page of the sub-tree was rewritten.
    if (tree.added_keys() == 0) return false;
    added_ += tree.added_keys();
    append_subtree(out, *root);
    return true;
  }

  uint64_t added() const { return added_; }

 private:
  // A whole set as a new collection: inline when small enough, else a
  // value sub-tree written in one bulk merge.
  StorageResult<void> append_set(std::span<const SortedEntry> values, ByteString& out) {
    const Width value_width = shape_.values.key_width;
    if (fits_inline(inline_leaf_required(values.size(), value_bytes(values), value_width),
                    page_size_)) {
      append_inline(out, values, value_width);
      return {};
    }
    std::optional<BtreeHeader> root;
    BulkMerge tree(root, mem_, freed_pages_, tracker_, shape_.values);
    tree.assume_tracking(tracking_);
    TRY_VOID(tree.merge(SpanRun(values)));
    append_subtree(out, *root);
    return {};
  }

  const SortedRun& pairs_;
  const std::vector<size_t>& starts_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::vector<PageNumber>& freed_pages_;
  std::shared_ptr<SharedPageTracker> tracker_;
  const MultimapShape& shape_;
  uint64_t page_size_;
  bool tracking_;
  std::vector<SortedEntry> group_;
  std::vector<SortedEntry> merged_;
  uint64_t added_ = 0;
};

}  // namespace

namespace {

// The run's distinct keys, each the first pair of its group.
class GroupKeys final : public SortedRun {
 public:
  GroupKeys(const SortedRun& pairs, const std::vector<size_t>& starts)
      : pairs_(pairs), starts_(starts) {}
  size_t size() const override { return starts_.size() - 1; }
  ByteView key(size_t k) const override { return pairs_.key(starts_[k]); }
  ByteView value(size_t) const override { return {}; }

 private:
  const SortedRun& pairs_;
  const std::vector<size_t>& starts_;
};

}  // namespace

StorageResult<void> RawMultimapTable::insert_sorted(const SortedRun& pairs) {
  if (change_failed()) return base::fail(StorageError::previous_io());
  const size_t n = pairs.size();
  if (n == 0) return {};

  // Where each key's pairs begin. Values out of order are refused here,
  // before anything changes (keys out of order by the outer merge).
  // Room for one group per pair: an import's runs hold mostly keys of one
  // value, and growing the vector step by step cost more than the bytes.
  std::vector<size_t> starts;
  starts.reserve(n + 1);
  for (size_t t = 0; t < n; ++t) {
    if (t > 0 && shape_.outer.compare(pairs.key(t - 1), pairs.key(t)) == 0) {
      if (shape_.values.compare(pairs.value(t - 1), pairs.value(t)) > 0) {
        base::panic("sorted run: value " + std::to_string(t) +
                    " does not sort after the value before it");
      }
      continue;
    }
    starts.push_back(t);
  }
  starts.push_back(n);

  // Freed pages are listed on their own and handed over at the end, as in
  // a plain table's merge.
  std::vector<PageNumber> freed;
  std::optional<BtreeHeader> root = outer_.get_root();
  const bool tracking = tracker_->tracks();
  CollectionMerge collections(pairs, starts, mem_, freed, tracker_, shape_, tracking);
  BulkValueFn value_fn = [&](size_t k, std::optional<ByteView> stored,
                             ByteString& out) -> StorageResult<bool> {
    return collections.merge(k, stored, out);
  };
  // The parts of a split merge each merge collections with their own.
  std::mutex parts_mutex;
  std::vector<std::unique_ptr<CollectionMerge>> parts;
  BulkMerge outer(root, mem_, freed, tracker_, shape_.outer);
  outer.split([&](std::vector<PageNumber>& part_freed) -> BulkValueFn {
    auto part = std::make_unique<CollectionMerge>(pairs, starts, mem_, part_freed, tracker_, shape_, tracking);
    CollectionMerge* merge = part.get();
    {
      std::lock_guard lock(parts_mutex);
      parts.push_back(std::move(part));
    }
    return [merge](size_t k, std::optional<ByteView> stored, ByteString& out) {
      return merge->merge(k, stored, out);
    };
  });
  outer.note_leaves_when(settled_collection);
  auto merged = outer.merge(GroupKeys(pairs, starts), &value_fn);
  freed_pages_->add(freed);
  if (!merged) {
    failed_ = true;
    return base::fail(std::move(merged).error());
  }
  outer_.set_root(root);
  count_ += collections.added();
  for (const auto& part : parts) count_ += part->added();
  return {};
}

}  // namespace zelk
