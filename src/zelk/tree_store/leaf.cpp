/*
 * Reads, checks, builds and edits leaf pages in place. A leaf is a 4-byte header (type in byte 0,
 * pair count in bytes 2 and 3), an array of u32 key ends and one of value ends, each present only
 * when that width is variable, then the keys back to back and the values back to back. Ends count
 * from the start of the page, and an entry starts where the one before it ends. New pages go from
 * collected pairs through a size computation and an allocation to a raw writer; edits shift the
 * blocks of an existing page and correct the stored ends.
 */
#include "zelk/tree_store/leaf.h"

#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/le.h"
#include "base/panic.h"

namespace zelk {
namespace {

// A fixed width needs no stored ends, so its array takes no room.
size_t array_bytes(size_t n, Width width) { return width ? 0 : 4 * n; }

StorageError leaf_damaged(PageNumber number, const std::string& what) {
  return StorageError::corrupted(
      fmt::format("Leaf page {} corrupted. {}", number.debug_string(), what));
}

void put_u32(std::span<uint8_t> page, size_t pos, size_t value) {
  MAROLIN_ASSERT(value <= std::numeric_limits<uint32_t>::max());
  MAROLIN_ASSERT(pos + 4 <= page.size());
  base::store_u32(page.data() + pos, uint32_t(value));
}

}  // namespace

// The exact size of a leaf: 3 pairs with both widths variable, 30 key bytes and 60 value bytes
// take 4 + 12 + 12 + 30 + 60 = 118.
size_t leaf_required_bytes(size_t num_pairs, Width key_width, Width value_width, size_t key_bytes,
                           size_t value_bytes) {
  return 4 + array_bytes(num_pairs, key_width) + array_bytes(num_pairs, value_width) + key_bytes +
         value_bytes;
}

// ---- LeafAccessor ----

LeafAccessor::LeafAccessor(ByteView page, Width key_width, Width value_width)
    : page_(page), key_width_(key_width), value_width_(value_width) {
  // Only the header is required here. The count is taken from the page as it stands, so the offset
  // getters can still find an array entry missing and then return none.
  MAROLIN_ASSERT(page.size() >= 4);
  num_pairs_ = base::load_u16(page.data() + 2);
}

// Offsets that are reversed or pass the page end stop the program here, so a page of unknown state
// goes through check_leaf first.
ByteView LeafAccessor::slice(size_t start, size_t end) const {
  MAROLIN_ASSERT(start <= end && end <= page_.size());
  return page_.subspan(start, end - start);
}

// Keys and values touch, so the first value starts where the last key ends.
size_t LeafAccessor::offset_of_first_value() const {
  MAROLIN_ASSERT(num_pairs_ >= 1);
  auto e = key_end(num_pairs_ - 1);
  MAROLIN_ASSERT(e.has_value());
  return *e;
}

// i may equal the pair count: the offset is then the end of the last value. With fixed values it
// is computed: first value at 40, width 8, i = 3 gives 64. With variable ones the start of value i
// is the stored end of value i - 1.
std::optional<size_t> LeafAccessor::offset_of_value(size_t i) const {
  if (i > num_pairs_ || num_pairs_ == 0) return std::nullopt;
  auto first = key_end(num_pairs_ - 1);
  if (!first) return std::nullopt;
  if (i == 0) return *first;
  if (value_width_) return *first + i * *value_width_;
  return u32_at(value_array() + 4 * (i - 1));
}

// Tests only that both offsets can be found. Their order and the page bound are asserted later, in
// slice.
std::optional<std::pair<size_t, size_t>> LeafAccessor::value_range(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  auto start = offset_of_value(i);
  auto end = offset_of_value(i + 1);
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

// Asserts where entry() would return none, so it is for an index and a page already known to be
// good.
ByteView LeafAccessor::key_unchecked(size_t i) const {
  MAROLIN_ASSERT(i < num_pairs_);
  auto start = key_start(i);
  auto end = key_end(i);
  MAROLIN_ASSERT(start && end);
  return slice(*start, *end);
}

std::optional<LeafAccessor::EntryRanges> LeafAccessor::entry_ranges(size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  auto ks = key_start(i);
  auto ke = key_end(i);
  auto v = value_range(i);
  if (!ks || !ke || !v) return std::nullopt;
  return EntryRanges{*ks, *ke, v->first, v->second};
}

std::optional<std::pair<ByteView, ByteView>> LeafAccessor::entry(size_t i) const {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::pair{slice(r->key_start, r->key_end), slice(r->value_start, r->value_end)};
}

std::pair<ByteView, ByteView> LeafAccessor::last_entry() const {
  MAROLIN_ASSERT(num_pairs_ >= 1);
  auto e = entry(num_pairs_ - 1);
  MAROLIN_ASSERT(e.has_value());
  return *e;
}

// An end of 0 forces start to be 0 too, and returning early keeps end - 1 from wrapping.
size_t LeafAccessor::length_of_keys(size_t start, size_t end) const {
  MAROLIN_ASSERT(start <= end && end <= num_pairs_);
  if (end == 0) return 0;
  auto a = key_start(start);
  auto b = key_end(end - 1);
  MAROLIN_ASSERT(a && b && *a <= *b);
  return *b - *a;
}

// Keys and values of a range lie in two separate blocks, so each is measured by itself. The
// end-offset arrays and the header are not counted.
size_t LeafAccessor::length_of_pairs(size_t start, size_t end) const {
  MAROLIN_ASSERT(start <= end && end <= num_pairs_);
  if (end == 0) return 0;
  auto a = offset_of_value(start);
  auto b = offset_of_value(end);
  MAROLIN_ASSERT(a && b && *a <= *b);
  return length_of_keys(start, end) + (*b - *a);
}

// The used bytes of the page, header included: the end of the last value. What lies after it is
// free room for in-place edits.
size_t LeafAccessor::total_length() const {
  MAROLIN_ASSERT(num_pairs_ >= 1);
  auto t = offset_of_value(num_pairs_);
  MAROLIN_ASSERT(t.has_value());
  return *t;
}

// Byte 4 is where the key ends start when the key width is variable.
std::pair<size_t, bool> LeafAccessor::search_key(ByteView query, KeyCompare compare) const {
  return bisect_page_keys(page_, keys_start(), 4, num_pairs_, key_width_, query, compare);
}

// ---- check_leaf ----

StorageResult<void> check_leaf(ByteView page, PageNumber number, Width key_width,
                               Width value_width, BytesValid key_valid, BytesValid value_valid,
                               KeyCompare compare) {
  // The header must be there before the type byte and the count are read from it.
  if (page.size() < 4) return base::fail(leaf_damaged(number, "Page shorter than its header"));
  if (page[0] != LEAF)
    return base::fail(leaf_damaged(number, fmt::format("Type byte is {}", page[0])));
  const size_t n = base::load_u16(page.data() + 2);
  // An empty leaf is refused because the end of the keys is found through entry n - 1.
  if (n == 0) return base::fail(leaf_damaged(number, "Number of pairs is zero"));
  // Once the arrays are known to fit, the walk can read them without a test per entry, and
  // page.size() - pos cannot wrap at its start.
  const size_t arrays_end = 4 + array_bytes(n, key_width) + array_bytes(n, value_width);
  if (arrays_end > page.size())
    return base::fail(leaf_damaged(number, "Offset arrays beyond end of page"));

  // Walk the end offsets: every entry must start where the previous ended
  // (never decreasing) and end inside the page. Fixed widths need no walk:
  // the first entry to pass the end is worked out directly.
  auto walk = [&](Width width, size_t array, const char* what, size_t& pos) -> StorageResult<void> {
    auto outside = [&](size_t i, size_t start, size_t end) {
      return base::fail(leaf_damaged(
          number, fmt::format("{} {} ends at {} outside {}..{}", what, i, end, start, page.size())));
    };
    if (width) {
      const size_t w = *width;
      // The first entry past the end is the number of whole entries that still fit. With a page of
      // 4096, pos 4, width 100 and 50 entries, 5000 exceeds 4092, so it is entry 40, ending at
      // 4104. Zero width is left out because it takes no room and would divide by zero.
      if (w > 0 && n * w > page.size() - pos) {
        const size_t i = (page.size() - pos) / w;
        return outside(i, pos + i * w, pos + (i + 1) * w);
      }
      pos += n * w;
      return {};
    }
    const uint8_t* ends = page.data() + array;
    for (size_t i = 0; i < n; ++i) {
      size_t end = base::load_u32(ends + 4 * i);
      // An end equal to pos passes: the entry is empty.
      if (end < pos || end > page.size()) return outside(i, pos, end);
      pos = end;
    }
    return {};
  };
  // pos is carried from the first walk into the second, so the first value has to start where the
  // last key ended.
  size_t pos = arrays_end;
  TRY_VOID(walk(key_width, 4, "Key", pos));
  TRY_VOID(walk(value_width, 4 + array_bytes(n, key_width), "Value", pos));

  // With no callbacks the layout is all there is to check, and the pass over the entries is saved.
  if (key_valid == nullptr && value_valid == nullptr && compare == nullptr) return {};
  LeafAccessor leaf(page, key_width, value_width);
  for (size_t i = 0; i < n; ++i) {
    // The walks have shown that all ranges exist, ascend and lie inside the page, so the entry can
    // be dereferenced.
    auto [key, value] = *leaf.entry(i);
    if (key_valid && !key_valid(key))
      return base::fail(leaf_damaged(number, fmt::format("Key {} is not a valid stored key", i)));
    if (value_valid && !value_valid(value))
      return base::fail(
          leaf_damaged(number, fmt::format("Value {} is not a valid stored value", i)));
    // Equal neighbours fail as well as descending ones: keys in a leaf are unique.
    if (compare && i > 0 && compare(leaf.key_unchecked(i - 1), key) >= 0)
      return base::fail(leaf_damaged(number, fmt::format("Keys {} and {} out of order", i - 1, i)));
  }
  return {};
}

// ---- RawLeafBuilder ----

RawLeafBuilder::RawLeafBuilder(std::span<uint8_t> page, size_t num_pairs, Width key_width,
                               Width value_width, size_t provisioned_key_bytes)
    : page_(page),
      num_pairs_(num_pairs),
      key_width_(key_width),
      value_width_(value_width),
      provisioned_key_bytes_(provisioned_key_bytes) {
  // The count is stored in 16 bits.
  MAROLIN_ASSERT(num_pairs <= 0xffff);
  MAROLIN_ASSERT(page.size() >= 4);
  // The size of the arrays depends on the final number of pairs, so the keys' place is settled
  // here and exactly num_pairs appends must follow. Byte 1 is not written.
  keys_start_ = 4 + array_bytes(num_pairs, key_width) + array_bytes(num_pairs, value_width);
  page[0] = LEAF;
  base::store_u16(page.data() + 2, uint16_t(num_pairs));
}

// Fills the key block and the value block side by side. The values can start before all keys are
// written because the total of the key bytes was given up front. Pairs are stored in the order
// they arrive; nothing here compares keys.
void RawLeafBuilder::append(ByteView key, ByteView value) {
  const size_t i = pairs_written_;
  MAROLIN_ASSERT(i < num_pairs_);
  if (key_width_) MAROLIN_ASSERT(key.size() == *key_width_);
  if (value_width_) MAROLIN_ASSERT(value.size() == *value_width_);
  const size_t d = keys_start_;
  const size_t value_array = 4 + array_bytes(num_pairs_, key_width_);

  size_t key_start;
  // A key starts at a multiple of the fixed width, or at the end which the previous append stored.
  if (i == 0) key_start = d;
  else if (key_width_) key_start = d + i * *key_width_;
  else key_start = base::load_u32(page_.data() + 4 + 4 * (i - 1));

  size_t value_start;
  // The same for values, whose block starts after the room set aside for all keys.
  if (i == 0) value_start = d + provisioned_key_bytes_;
  else if (value_width_) value_start = d + provisioned_key_bytes_ + i * *value_width_;
  else value_start = base::load_u32(page_.data() + value_array + 4 * (i - 1));

  const size_t key_end = key_start + key.size();
  if (!key_width_) put_u32(page_, 4 + 4 * i, key_end);
  MAROLIN_ASSERT(key_end - d <= provisioned_key_bytes_);  // written_key_len <= provisioned
  MAROLIN_ASSERT(key_end <= page_.size());
  // An empty view may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!key.empty()) std::memcpy(page_.data() + key_start, key.data(), key.size());

  const size_t value_end = value_start + value.size();
  if (!value_width_) put_u32(page_, value_array + 4 * i, value_end);
  MAROLIN_ASSERT(value_end <= page_.size());
  if (!value.empty()) std::memcpy(page_.data() + value_start, value.data(), value.size());
  pairs_written_ = i + 1;
}

// The key bytes written must match the provisioned number exactly. With fewer there would be a gap
// after the last key, and a reader, which takes the first value to start at that key's end, would
// read values from the wrong place.
void RawLeafBuilder::finish() const {
  MAROLIN_ASSERT(pairs_written_ == num_pairs_);
  if (num_pairs_ == 0) return;
  size_t last_key_end = key_width_ ? keys_start_ + num_pairs_ * *key_width_
                                   : base::load_u32(page_.data() + 4 + 4 * (num_pairs_ - 1));
  MAROLIN_ASSERT(last_key_end == keys_start_ + provisioned_key_bytes_);
}

// ---- LeafBuilder ----

LeafBuilder::LeafBuilder(std::shared_ptr<PageAllocator> mem,
                         std::shared_ptr<SharedPageTracker> tracker, size_t capacity,
                         Width key_width, Width value_width)
    : mem_(std::move(mem)),
      tracker_(std::move(tracker)),
      key_width_(key_width),
      value_width_(value_width) {
  pairs_.reserve(capacity);
}

// The running totals let should_split and build_split work without adding up all pairs again.
void LeafBuilder::push(ByteView key, ByteView value) {
  pairs_.emplace_back(key, value);
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

// Copies a leaf's entries in their order, leaving out the one at except; without except all are
// copied.
void LeafBuilder::push_all_except(const LeafAccessor& leaf, std::optional<size_t> except) {
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (except && *except == i) continue;
    auto e = leaf.entry(i);
    MAROLIN_ASSERT(e.has_value());
    push(e->first, e->second);
  }
}

// Adds up the range itself, since the running totals cover all pairs and a split writes only some
// of them.
size_t LeafBuilder::required(size_t start, size_t end) const {
  size_t k = 0, v = 0;
  for (size_t i = start; i < end; ++i) {
    k += pairs_[i].first.size();
    v += pairs_[i].second.size();
  }
  return leaf_required_bytes(end - start, key_width_, value_width_, k, v);
}

bool LeafBuilder::should_split() const {
  // A single pair cannot be divided. However large it is, it gets one leaf, allocated at the size
  // it needs.
  if (pairs_.size() < 2) return false;
  size_t size = leaf_required_bytes(pairs_.size(), key_width_, value_width_, total_key_bytes_,
                                    total_value_bytes_);
  return size > mem_->get_page_size();
}

StorageResult<PageMut> LeafBuilder::write_page(size_t start, size_t end) {
  // The tracker lock is held by the caller.
  PageMut page = TRY(mem_->allocate_untracked(required(start, end)));
  // The page number is noted right after the allocation, which does not track it, and under the
  // same lock.
  tracker_->policy.insert(page.get_page_number());
  // The raw builder needs the key bytes of just this range to know where its values start.
  size_t key_bytes = 0;
  for (size_t i = start; i < end; ++i) key_bytes += pairs_[i].first.size();
  RawLeafBuilder raw(page.memory_mut(), end - start, key_width_, value_width_, key_bytes);
  for (size_t i = start; i < end; ++i) raw.append(pairs_[i].first, pairs_[i].second);
  raw.finish();
  return page;
}

StorageResult<PageMut> LeafBuilder::build() {
  MAROLIN_ASSERT(!pairs_.empty());
  // Held across write_page, which allocates and changes the tracker without locking.
  std::lock_guard lock(tracker_->mutex);
  return write_page(0, pairs_.size());
}

// Divides the pairs in two leaves at about half of their bytes and returns the last key of the
// first leaf as the separator. This fits the branches' rule that a key equal to a separator
// belongs to the child on its left.
StorageResult<std::tuple<PageMut, ByteView, PageMut>> LeafBuilder::build_split() {
  const size_t n = pairs_.size();
  MAROLIN_ASSERT(n >= 2);
  const size_t half = (total_key_bytes_ + total_value_bytes_) / 2;
  size_t d = 0, sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += pairs_[i].first.size() + pairs_[i].second.size();
    // The cut comes after the pair that reaches half, but no later than the last but one, so the
    // second leaf gets at least one pair. Pairs of 10, 10 and 80 bytes have half = 50; the sum is
    // only 20 at i = 1, yet the loop stops there with d = 2.
    if (sum >= half || i == n - 2) {
      d = i + 1;
      break;
    }
  }
  std::lock_guard lock(tracker_->mutex);
  PageMut first = TRY(write_page(0, d));
  PageMut second = TRY(write_page(d, n));
  return std::tuple<PageMut, ByteView, PageMut>(std::move(first), pairs_[d - 1].first,
                                                std::move(second));
}

// ---- LeafMutator ----

LeafMutator::LeafMutator(std::span<uint8_t> page, Width key_width, Width value_width)
    : page_(page), key_width_(key_width), value_width_(value_width) {
  MAROLIN_ASSERT(page.size() >= 4 && page[0] == LEAF);
}

namespace {

// One block of the leaf moved to its place in the new layout.
struct Move {
  // Offsets from the start of the page. Source and destination may overlap.
  size_t src, len, dst;
};

// Applies moves whose destinations all lie at or after (growing) or at or
// before (shrinking) their sources, in the order that never overwrites a
// block before it has moved.
void apply_moves(std::span<uint8_t> page, std::span<const Move> moves, bool growing) {
  auto one = [&](const Move& m) {
    if (m.len == 0 || m.src == m.dst) return;
    MAROLIN_ASSERT(m.src + m.len <= page.size() && m.dst + m.len <= page.size());
    std::memmove(page.data() + m.dst, page.data() + m.src, m.len);
  };
  // When growing, the last block moves first and clears the place where the one before it will
  // land; when shrinking, the first does. The list must therefore be in ascending page order.
  if (growing) {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) one(*it);
  } else {
    for (const Move& m : moves) one(m);
  }
}

// Adds `delta` to the u32 end offsets [first, last) of the array at `pos`.
// An in-place edit shifts every offset of the leaf, so this runs once per
// entry per insert: a plain loop, its bounds checked once.
void shift_u32s(std::span<uint8_t> page, size_t pos, size_t first, size_t last,
                std::ptrdiff_t delta) {
  // Besides saving work, this keeps last - 1 below from wrapping on an empty range.
  if (first >= last || delta == 0) return;
  MAROLIN_ASSERT(pos + 4 * last <= page.size());
  uint8_t* p = page.data() + pos;
  // End offsets ascend, so the first and the last bound every result.
  for (size_t j : {first, last - 1}) {
    std::ptrdiff_t v = std::ptrdiff_t(base::load_u32(p + 4 * j)) + delta;
    MAROLIN_ASSERT(v >= 0 && v <= std::ptrdiff_t(page.size()));
  }
  // A delta of -8 becomes 0xfffffff8, and 100 plus that wraps to 92.
  const uint32_t d = uint32_t(delta);  // modulo 2^32: adds or subtracts
  for (size_t j = first; j < last; ++j) base::store_u32(p + 4 * j, base::load_u32(p + 4 * j) + d);
}

}  // namespace

// In-place edits move the leaf's blocks (end-offset arrays, keys, values)
// with overlap-safe moves and shift the stored end offsets, producing the
// bytes a rebuild of the same entries would write. Byte 1 and the tail after
// the new total length are not touched.
void LeafMutator::insert(size_t i, ByteView key, ByteView value) {
  // All old positions are worked out through this accessor before any byte moves, because it reads
  // the live page and would give mixed answers afterwards. i is the new entry's index, and i == n
  // appends. An empty leaf is not accepted.
  LeafAccessor leaf(page_, key_width_, value_width_);
  const size_t n = leaf.num_pairs();
  MAROLIN_ASSERT(n >= 1 && n + 1 <= 0xffff && i <= n);
  if (key_width_) MAROLIN_ASSERT(key.size() == *key_width_);
  if (value_width_) MAROLIN_ASSERT(value.size() == *value_width_);
  // Bytes per entry in each end array. With a fixed width this is 0, so the moves of that array
  // have length 0 and are skipped.
  const size_t gk = key_width_ ? 0 : 4, gv = value_width_ ? 0 : 4;
  const size_t k = key.size(), v = value.size();
  const size_t growth = gk + gv + k + v;
  const size_t total = leaf.total_length();
  // The caller makes sure that the entry fits, its array slots included.
  MAROLIN_ASSERT(total + growth <= page_.size());

  // Example with both widths variable: 2 pairs of 1-byte keys and 2-byte values, and a like pair
  // inserted at i = 1. The value array goes from 12 to 16, the keys from 20 to 28, the values from
  // 22 to 31 and the total from 26 to 37.
  const size_t va_old = 4 + gk * n, va_new = 4 + gk * (n + 1);
  const size_t d_old = 4 + (gk + gv) * n, d_new = d_old + gk + gv;
  const size_t e_old = leaf.offset_of_first_value(), e_new = e_old + gk + gv + k;
  // Where the entry now at i starts, or the end of the block when appending. In the example ks =
  // 21 and vs = 24, so the new key goes to 29 and the new value to 33.
  const size_t ks = i < n ? leaf.entry_ranges(i)->key_start : e_old;
  const size_t vs = i < n ? leaf.entry_ranges(i)->value_start : total;
  const size_t key_dst = d_new + (ks - d_old), value_dst = e_new + (vs - e_old);

  // In page order: key ends from i on, value ends before and from i, keys before and from i,
  // values before and from i. Each part from i on lands one entry further, which opens the gaps
  // for the new slots, key and value.
  const Move moves[] = {{4 + 4 * i, gk * (n - i), 4 + 4 * (i + 1)},
                        {va_old, gv * i, va_new},
                        {va_old + 4 * i, gv * (n - i), va_new + 4 * (i + 1)},
                        {d_old, ks - d_old, d_new},
                        {ks, e_old - ks, key_dst + k},
                        {e_old, vs - e_old, e_new},
                        {vs, total - vs, value_dst + v}};
  apply_moves(page_, moves, true);
  // Keys before i moved only by the added array slots; those after it also by the new key. In the
  // example the old key 1, now in slot 2, ends at 22 + 8 + 1 = 31.
  if (gk) {
    shift_u32s(page_, 4, 0, i, std::ptrdiff_t(gk + gv));
    shift_u32s(page_, 4, i + 1, n + 1, std::ptrdiff_t(gk + gv + k));
  }
  // Values lie behind all keys, so even those before i moved by the new key's length. In the
  // example value 0 ends at 24 + 9 = 33 and the last value at 26 + 11 = 37.
  if (gv) {
    shift_u32s(page_, va_new, 0, i, std::ptrdiff_t(gk + gv + k));
    shift_u32s(page_, va_new, i + 1, n + 1, std::ptrdiff_t(growth));
  }
  // Slot i was left out of the shifts and still holds old bytes, so its ends are written outright.
  if (gk) put_u32(page_, 4 + 4 * i, key_dst + k);
  if (gv) put_u32(page_, va_new + 4 * i, value_dst + v);
  // The new bytes are copied after the moves, so key and value must not point into this page:
  // their bytes could have been shifted by now.
  if (k) std::memcpy(page_.data() + key_dst, key.data(), k);
  if (v) std::memcpy(page_.data() + value_dst, value.data(), v);
  base::store_u16(page_.data() + 2, uint16_t(n + 1));
}

void LeafMutator::remove(size_t i) {
  LeafAccessor leaf(page_, key_width_, value_width_);
  const size_t n = leaf.num_pairs();
  MAROLIN_ASSERT(i < n);  // i < num_pairs
  // Removing the only pair would leave a leaf with none, which check_leaf refuses. The caller has
  // to drop the page instead.
  MAROLIN_ASSERT(n > 1);  // num_pairs > 1
  const size_t gk = key_width_ ? 0 : 4, gv = value_width_ ? 0 : 4;
  // Copied out before the moves, since the accessor reads the page that is about to change.
  const auto r = *leaf.entry_ranges(i);
  const size_t k = r.key_end - r.key_start, v = r.value_end - r.value_start;
  const size_t total = leaf.total_length();

  // The insert example in reverse: removing pair 1 of 3 takes the value array from 16 to 12, the
  // keys from 28 to 20 and the values from 31 to 22.
  const size_t va_old = 4 + gk * n, va_new = 4 + gk * (n - 1);
  const size_t d_old = 4 + (gk + gv) * n, d_new = d_old - gk - gv;
  const size_t e_old = leaf.offset_of_first_value(), e_new = e_old - gk - gv - k;

  // The same seven blocks as for an insert, skipping the removed slots, key and value.
  // Destinations lie at or before their sources, so they are moved front to back.
  const Move moves[] = {{4 + 4 * (i + 1), gk * (n - i - 1), 4 + 4 * i},
                        {va_old, gv * i, va_new},
                        {va_old + 4 * (i + 1), gv * (n - i - 1), va_new + 4 * i},
                        {d_old, r.key_start - d_old, d_new},
                        {r.key_end, e_old - r.key_end, d_new + (r.key_start - d_old)},
                        {e_old, r.value_start - e_old, e_new},
                        {r.value_end, total - r.value_end, e_new + (r.value_start - e_old)}};
  apply_moves(page_, moves, false);
  // The slots have already closed up, so i now holds the old entry i + 1. From there on the ends
  // also lose the removed key's length.
  if (gk) {
    shift_u32s(page_, 4, 0, i, -std::ptrdiff_t(gk + gv));
    shift_u32s(page_, 4, i, n - 1, -std::ptrdiff_t(gk + gv + k));
  }
  // Every value moved down by the removed key and the array slots; those from i on by the removed
  // value as well.
  if (gv) {
    shift_u32s(page_, va_new, 0, i, -std::ptrdiff_t(gk + gv + k));
    shift_u32s(page_, va_new, i, n - 1, -std::ptrdiff_t(gk + gv + k + v));
  }
  base::store_u16(page_.data() + 2, uint16_t(n - 1));
}

void LeafMutator::replace(size_t i, ByteView value) {
  LeafAccessor leaf(page_, key_width_, value_width_);
  const size_t n = leaf.num_pairs();
  MAROLIN_ASSERT(i < n);
  if (value_width_) MAROLIN_ASSERT(value.size() == *value_width_);
  const auto [start, end] = *leaf.value_range(i);
  const size_t total = leaf.total_length();
  // Signed, as the new value may be shorter.
  const std::ptrdiff_t delta = std::ptrdiff_t(value.size()) - std::ptrdiff_t(end - start);
  MAROLIN_ASSERT(std::ptrdiff_t(total) + delta <= std::ptrdiff_t(page_.size()));
  // The values behind are moved before the new one is written, or a longer value would overwrite
  // the start of the next.
  if (delta != 0) {
    // Only variable-width values can change length; keys never move.
    std::memmove(page_.data() + end + delta, page_.data() + end, total - end);
    // The shift starts at i itself, because this value's own end changes with its length. Ends
    // before i stay.
    if (!value_width_) shift_u32s(page_, 4 + array_bytes(n, key_width_), i, n, delta);
  }
  if (!value.empty()) std::memcpy(page_.data() + start, value.data(), value.size());
}

// Changes the stored end of value i alone: no value bytes and no later ends move, so the caller
// has to bring those in line. With a fixed width there is no stored end and nothing happens.
void LeafMutator::update_value_end(size_t i, std::ptrdiff_t delta) {
  if (value_width_) return;
  LeafAccessor leaf(page_, key_width_, value_width_);
  MAROLIN_ASSERT(i < leaf.num_pairs());
  size_t pos = 4 + array_bytes(leaf.num_pairs(), key_width_) + 4 * i;
  std::ptrdiff_t end = std::ptrdiff_t(base::load_u32(page_.data() + pos)) + delta;
  MAROLIN_ASSERT(end >= 0);
  put_u32(page_, pos, size_t(end));
}

// Compares the growth with the free tail: in a page of 4096 with 4000 used, a 50-byte value can
// grow to 146 bytes. An index without an entry counts as an old length of 0. The test is signed,
// so a shorter value gives a negative growth.
bool LeafMutator::sufficient_replace_inplace_space(ByteView page, size_t i, Width key_width,
                                                   Width value_width, size_t new_value_length) {
  LeafAccessor leaf(page, key_width, value_width);
  size_t old_length = 0;
  if (auto r = leaf.value_range(i)) old_length = r->second - r->first;
  std::ptrdiff_t growth = std::ptrdiff_t(new_value_length) - std::ptrdiff_t(old_length);
  return growth <= std::ptrdiff_t(page.size()) - std::ptrdiff_t(leaf.total_length());
}

}  // namespace zelk
