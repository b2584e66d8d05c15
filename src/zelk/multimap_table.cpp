#include "zelk/multimap_table.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/panic.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_checks.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

// ------------------------------------------------------------------ reading

RawMultimapValue RawMultimapValue::new_inline(RawGuard collection, Width value_width,
                                              size_t count, TransactionGuardRef guard) {
  InlineState state{std::move(collection), value_width, 0, int64_t(count) - 1};
  return RawMultimapValue(State(std::move(state)), count, std::move(guard));
}

RawMultimapValue RawMultimapValue::new_subtree(BtreeRangeIter values, uint64_t count,
                                               TransactionGuardRef guard) {
  return RawMultimapValue(State(std::move(values)), count, std::move(guard));
}

StorageResult<std::optional<ByteString>> RawMultimapValue::next() {
  auto view = TRY(next_view());
  if (!view) return std::optional<ByteString>();
  return std::optional<ByteString>(std::in_place, view->begin(), view->end());
}

StorageResult<std::optional<ByteView>> RawMultimapValue::next_view() {
  std::optional<ByteView> value;
  if (auto* in = std::get_if<InlineState>(&state_)) {
    if (in->last_index < in->next_index) return value;
    // The collection was checked when the iterator was made.
    LeafAccessor leaf(in->collection.bytes().subspan(1), in->value_width, size_t(0));
    auto entry = leaf.entry(size_t(in->next_index));
    ++in->next_index;
    if (!entry) return value;
    value = entry->first;
  } else {
    auto& values = std::get<BtreeRangeIter>(state_);
    current_ = TRY(values.next());
    if (!current_) return value;
    value = current_->key();
  }
  if (remaining_ > 0) --remaining_;
  return value;
}

StorageResult<std::optional<RawMultimapValue::Run>> RawMultimapValue::next_run() {
  std::optional<Run> run;
  if (auto* in = std::get_if<InlineState>(&state_)) {
    if (in->last_index < in->next_index) return run;
    if (in->value_width) {
      // The collection was checked when the iterator was made: its
      // fixed-width values lie back to back.
      LeafAccessor leaf(in->collection.bytes().subspan(1), in->value_width, size_t(0));
      auto first = leaf.entry(size_t(in->next_index));
      auto last = leaf.entry(size_t(in->last_index));
      if (first && last) {
        const size_t count = size_t(in->last_index - in->next_index) + 1;
        MAROLIN_ASSERT(last->first.data() == first->first.data() + (count - 1) * *in->value_width);
        in->next_index = in->last_index + 1;
        remaining_ -= std::min<uint64_t>(remaining_, count);
        return std::optional<Run>(Run{first->first.data(), count, *in->value_width});
      }
    }
  } else if (auto& values = std::get<BtreeRangeIter>(state_); values.key_width()) {
    // A value sub-tree's keys are the values.
    auto leaf = TRY(values.next_leaf_run());
    if (!leaf) return run;
    const size_t count = leaf->end - leaf->first;
    const size_t width = *values.key_width();
    MAROLIN_ASSERT(leaf->keys.size() == count * width);
    run_page_ = std::move(leaf->page);
    remaining_ -= std::min<uint64_t>(remaining_, count);
    return std::optional<Run>(Run{leaf->keys.data(), count, width});
  }
  auto value = TRY(next_view());
  if (!value) return run;
  return std::optional<Run>(Run{value->data(), 1, value->size()});
}

StorageResult<RawMultimapValue> collection_iter(RawGuard collection, TransactionGuardRef guard,
                                                const std::shared_ptr<TransactionalMemory>& mem,
                                                const MultimapShape& shape) {
  auto parsed = TRY(DynamicCollection::parse(collection.bytes(), shape.values.key_width,
                                             shape.value_valid, shape.values.compare));
  if (auto* in = std::get_if<InlineCollection>(&parsed)) {
    size_t count = base::load_u16(in->leaf.data() + 2);
    return RawMultimapValue::new_inline(std::move(collection), shape.values.key_width, count,
                                        std::move(guard));
  }
  BtreeHeader header = std::get<BtreeHeader>(parsed);
  // Sub-tree pages may be this transaction's, so the write buffer is looked at.
  auto values = TRY(BtreeRangeIter::create(RangeBounds::all(), header, mem,
                                           CacheHint::CheckWriteBuffer, shape.values));
  return RawMultimapValue::new_subtree(std::move(values), header.length, std::move(guard));
}

StorageResult<RawMultimapValue> empty_values(const std::shared_ptr<TransactionalMemory>& mem,
                                             const MultimapShape& shape,
                                             TransactionGuardRef guard) {
  auto values = TRY(BtreeRangeIter::create(RangeBounds::all(), std::nullopt, mem,
                                           CacheHint::CheckWriteBuffer, shape.values));
  return RawMultimapValue::new_subtree(std::move(values), 0, std::move(guard));
}

// ------------------------------------------------------------------ writing

RawMultimapTable::RawMultimapTable(std::optional<BtreeHeader> root, uint64_t count,
                                   TransactionGuardRef guard,
                                   std::shared_ptr<TransactionalMemory> mem,
                                   std::shared_ptr<FreedPageList> freed_pages,
                                   std::shared_ptr<SharedPageTracker> tracker, MultimapShape shape)
    : outer_(root, guard, mem, freed_pages, tracker, shape.outer),
      count_(count),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)),
      tracker_(std::move(tracker)),
      shape_(shape) {}

RawBtreeMut RawMultimapTable::subtree(std::optional<BtreeHeader> header) const {
  return RawBtreeMut(header, guard_, mem_, freed_pages_, tracker_, shape_.values);
}

StorageResult<RawMultimapValue> RawMultimapTable::get(ByteView key) const {
  if (outer_.get_root()) {
    BtreeView view = TRY(outer_.read_tree());
    auto collection = TRY(view.get(key));
    if (collection) return collection_iter(std::move(*collection), guard_, mem_, shape_);
  }
  return empty_values(mem_, shape_, guard_);
}

struct FoundCollection {
  RawGuard guard;
  ParsedCollection parsed;
};

namespace {

// A collection on a page this transaction wrote was stored by this
// transaction: its layout is checked (no read outside it) but not each
// value's form and order again. One from the file is checked in full.
StorageResult<ParsedCollection> parse_found(const RawGuard& guard, const MultimapShape& shape) {
  const auto* page = std::get_if<PageImpl>(&guard.holder());
  bool own = page != nullptr && page->own_write();
  return DynamicCollection::parse(guard.bytes(), shape.values.key_width,
                                  own ? nullptr : shape.value_valid,
                                  own ? nullptr : shape.values.compare);
}

StorageResult<std::optional<FoundCollection>> find(const RawBtreeMut& outer, ByteView key,
                                                   const MultimapShape& shape) {
  std::optional<FoundCollection> out;
  if (!outer.get_root()) return out;
  auto guard = TRY(outer.get(key));
  if (!guard) return out;
  auto parsed = TRY(parse_found(*guard, shape));
  out.emplace(FoundCollection{std::move(*guard), parsed});
  return out;
}

std::vector<ByteView> leaf_values(const LeafAccessor& leaf) {
  std::vector<ByteView> values;
  values.reserve(leaf.num_pairs());
  for (size_t i = 0; i < leaf.num_pairs(); ++i) values.push_back(leaf.key_unchecked(i));
  return values;
}

}  // namespace

namespace {

// The inline set stored as `leaf_bytes` with `value` added at `position`,
// as a collection (kind byte and leaf image) in `out`; false, with `out`
// unspecified, when the larger set no longer fits inline. The bytes are
// those build_inline_leaf writes for the new set: the stored image with the
// value put in place.
bool inline_with(const LeafAccessor& leaf, ByteView leaf_bytes, size_t position, ByteView value,
                 Width value_width, uint64_t page_size, ByteString& out) {
  const size_t n = leaf.num_pairs();
  const size_t value_bytes = leaf.length_of_keys(0, n) + value.size();
  const size_t required = inline_leaf_required(n + 1, value_bytes, value_width);
  if (!fits_inline(required, page_size)) return false;
  out.assign(1 + required, 0);
  out[0] = uint8_t(DynamicCollectionType::Inline);
  const size_t used = leaf.total_length();
  MAROLIN_ASSERT(used <= required);
  std::memcpy(out.data() + 1, leaf_bytes.data(), used);
  LeafMutator(std::span<uint8_t>(out).subspan(1), value_width, size_t(0)).insert(position, value, {});
  return true;
}

// An insert into an inline set done where the set is stored (see
// RawBtreeMut::update_in_leaf); anything else goes the long way.
struct InlineAdd {
  ByteView value;
  const MultimapShape* shape;
  uint64_t page_size;
  bool present = false;
};

InPlaceUpdate add_inline(void* context, ByteView stored, ByteString& replacement) {
  auto& add = *static_cast<InlineAdd*>(context);
  const Width value_width = add.shape->values.key_width;
  // The leaf was written by this transaction: its layout is checked, the
  // values' form and order are not (as find does for such pages).
  auto parsed = DynamicCollection::parse(stored, value_width, nullptr, nullptr);
  if (!parsed) return InPlaceUpdate::Decline;  // the long way reports the damage
  auto* in = std::get_if<InlineCollection>(&*parsed);
  if (in == nullptr) return InPlaceUpdate::Decline;
  LeafAccessor leaf(in->leaf, value_width, size_t(0));
  auto [position, present] = leaf_search(leaf, add.value, add.shape->values.compare);
  if (present) {
    add.present = true;
    return InPlaceUpdate::Keep;
  }
  if (!inline_with(leaf, in->leaf, position, add.value, value_width, add.page_size, replacement))
    return InPlaceUpdate::Decline;
  return InPlaceUpdate::Replace;
}

}  // namespace

StorageResult<bool> RawMultimapTable::insert(ByteView key, ByteView value) {
  if (change_failed()) return base::fail(StorageError::previous_io());
  {
    // The key's set in the leaf the last insert wrote (a load in key order):
    // the value joins it there, without a lookup and a second insert.
    thread_local ByteString replacement;
    InlineAdd add{value, &shape_, mem_->get_page_size()};
    auto direct = outer_.update_in_leaf(key, &add_inline, &add, replacement);
    if (!direct) return base::fail(std::move(direct).error());
    if (*direct) {
      if (add.present) return true;
      ++count_;
      return false;
    }
  }
  auto found = TRY(find(outer_, key, shape_));
  auto r = insert_found(key, std::move(found), value);
  if (!r) failed_ = true;
  return r;
}

StorageResult<bool> RawMultimapTable::remove(ByteView key, ByteView value) {
  if (change_failed()) return base::fail(StorageError::previous_io());
  auto found = TRY(find(outer_, key, shape_));
  auto r = remove_found(key, std::move(found), value);
  if (!r) failed_ = true;
  return r;
}

StorageResult<bool> RawMultimapTable::insert_found(ByteView key,
                                                   std::optional<FoundCollection> found,
                                                   ByteView value) {
  const uint64_t page_size = mem_->get_page_size();
  const Width value_width = shape_.values.key_width;

  if (!found) {
    if (fits_inline(inline_leaf_required(1, value.size(), value_width), page_size)) {
      ByteString leaf = build_inline_leaf({value}, value_width);
      TRY(outer_.put(key, DynamicCollection::make_inline_data(leaf)));
    } else {
      RawBtreeMut values = subtree(std::nullopt);
      TRY(values.insert(value, {}));
      TRY(outer_.insert(key, DynamicCollection::make_subtree_data(*values.get_root())));
    }
    ++count_;
    return false;
  }

  if (auto* in = std::get_if<InlineCollection>(&found->parsed)) {
    ByteView leaf_bytes = in->leaf;
    return insert_into_inline(key, std::move(found->guard), leaf_bytes, value);
  }

  BtreeHeader header = std::get<BtreeHeader>(found->parsed);
  found.reset();  // the outer leaf may be edited in place below
  RawBtreeMut values = subtree(header);
  bool existed = TRY(values.put(value, {}));
  TRY(outer_.put(key, DynamicCollection::make_subtree_data(*values.get_root())));
  if (!existed) ++count_;
  return existed;
}

StorageResult<bool> RawMultimapTable::insert_into_inline(ByteView key, RawGuard collection,
                                                         ByteView leaf_bytes, ByteView value) {
  const uint64_t page_size = mem_->get_page_size();
  const Width value_width = shape_.values.key_width;
  LeafAccessor leaf(leaf_bytes, value_width, size_t(0));
  auto [position, present] = leaf_search(leaf, value, shape_.values.compare);
  if (present) return true;

  const size_t n = leaf.num_pairs();
  // The new collection goes into a buffer kept for the next insert.
  thread_local ByteString data;
  if (inline_with(leaf, leaf_bytes, position, value, value_width, page_size, data)) {
    { RawGuard release = std::move(collection); }
    TRY(outer_.put(key, data));
    ++count_;
    return false;
  }

  // The set moves into a value sub-tree: the inline leaf already is a valid
  // leaf page, so it is copied verbatim and the new value goes in through
  // the ordinary tree insert. Its checksum is computed at commit.
  const size_t used = leaf.total_length();
  PageNumber root_page;
  {
    StorageResult<PageMut> page = [&] {
      std::lock_guard lock(tracker_->mutex);
      return mem_->allocate(used, tracker_->policy);
    }();
    if (!page) return base::fail(std::move(page).error());
    std::memcpy(page->memory_mut().data(), leaf_bytes.data(), used);
    root_page = page->get_page_number();
  }
  { RawGuard release = std::move(collection); }
  RawBtreeMut values_tree = subtree(BtreeHeader{root_page, 0, n});
  auto previous = TRY(values_tree.insert(value, {}));
  // The value was just found absent from the same set.
  MAROLIN_ASSERT(!previous.has_value());
  TRY(outer_.insert(key, DynamicCollection::make_subtree_data(*values_tree.get_root())));
  ++count_;
  return false;
}

StorageResult<bool> RawMultimapTable::remove_found(ByteView key,
                                                   std::optional<FoundCollection> found,
                                                   ByteView value) {
  const Width value_width = shape_.values.key_width;
  if (!found) return false;

  if (auto* in = std::get_if<InlineCollection>(&found->parsed)) {
    LeafAccessor leaf(in->leaf, value_width, size_t(0));
    auto [position, present] = leaf_search(leaf, value, shape_.values.compare);
    if (!present) return false;
    if (leaf.num_pairs() == 1) {
      found.reset();
      TRY(outer_.remove(key));
    } else {
      std::vector<ByteView> values = leaf_values(leaf);
      values.erase(values.begin() + ptrdiff_t(position));
      ByteString image = build_inline_leaf(values, value_width);
      found.reset();
      TRY(outer_.insert(key, DynamicCollection::make_inline_data(image)));
    }
    --count_;
    return true;
  }

  BtreeHeader header = std::get<BtreeHeader>(found->parsed);
  found.reset();
  RawBtreeMut values = subtree(header);
  // A removal from a page this transaction wrote completes when its guard
  // goes, so the guard goes before anything is read again.
  bool existed = TRY(values.remove(value)).has_value();
  TRY_VOID(store_subtree_state(key, values));
  if (existed) --count_;
  return existed;
}

StorageResult<void> RawMultimapTable::store_subtree_state(ByteView key,
                                                          const RawBtreeMut& values) {
  const std::optional<BtreeHeader>& root = values.get_root();
  if (!root) {
    TRY(outer_.remove(key));
    return {};
  }
  std::optional<ByteString> inline_data;
  {
    // An unchanged root may be a committed page, whose bytes would be
    // copied into the outer leaf: it is checked against its checksum first.
    CheckedPage page = TRY(read_tree_page(*mem_, root->root, root->checksum,
                                          CacheHint::CheckWriteBuffer, shape_.values));
    if (page.kind == LEAF) {
      LeafAccessor leaf(page.page.memory(), shape_.values.key_width, size_t(0));
      size_t used = leaf.total_length();
      if (fits_inline(used, mem_->get_page_size())) {
        inline_data = DynamicCollection::make_inline_data(page.page.memory().first(used));
      }
    }
  }
  if (!inline_data) {
    // A branch root stays a sub-tree however few values it holds.
    TRY(outer_.insert(key, DynamicCollection::make_subtree_data(*root)));
    return {};
  }
  TRY(outer_.insert(key, *inline_data));
  release_page(root->root);
  return {};
}

void RawMultimapTable::release_page(PageNumber page) {
  std::lock_guard freed_lock(freed_pages_->mutex);
  std::lock_guard tracker_lock(tracker_->mutex);
  if (!mem_->free_if_uncommitted(page, tracker_->policy)) freed_pages_->pages.push_back(page);
}

}  // namespace zelk
