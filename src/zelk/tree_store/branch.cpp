/*
 * Stores the inner nodes of a B-tree as raw page bytes: reads and checks them, builds new ones and
 * edits them in place. The key count and the key width fix where each array starts, and fixed_part
 * gives readers and writers the same start for the keys. BranchBuilder gathers children and
 * borrowed keys, then write_page sizes a page and fills it through RawBranchBuilder, child 0 first
 * and then each key with the child to its right. BranchMutator either repoints one child or shifts
 * the arrays apart for one more key and child.
 */
#include "zelk/tree_store/branch.h"

#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/le.h"
#include "base/panic.h"

namespace zelk {
namespace {

StorageError branch_damaged(PageNumber number, const std::string& what) {
  return StorageError::corrupted(
      fmt::format("Branch page {} corrupted. {}", number.debug_string(), what));
}

// The offset where the keys begin: 8 header bytes plus 16 for the checksum and 8 for the page
// number of n + 1 children make 32 + 24n, and variable-width keys add a 4-byte end offset each.
// With 2 variable-width keys that is 32 + 48 + 8 = 88.
size_t fixed_part(size_t n, Width key_width) { return 32 + 24 * n + (key_width ? 0 : 4 * n); }

}  // namespace

size_t branch_required_bytes(size_t num_keys, Width key_width, size_t key_bytes) {
  return fixed_part(num_keys, key_width) + key_bytes;
}

Checksum load_checksum(const uint8_t* p) {
  return (Checksum(base::load_u64(p + 8)) << 64) | base::load_u64(p);
}

void store_checksum(uint8_t* p, Checksum c) {
  base::store_u64(p, uint64_t(c));
  base::store_u64(p + 8, uint64_t(c >> 64));
}

// ---- BranchAccessor ----

BranchAccessor::BranchAccessor(ByteView page, Width key_width)
    : page_(page), key_width_(key_width) {
  MAROLIN_ASSERT(page.size() >= 4);
  num_keys_ = base::load_u16(page.data() + 2);
}

std::optional<size_t> BranchAccessor::u32_at(size_t pos) const {
  // Compares by subtraction once pos is known to lie in the page, so a huge pos cannot wrap pos +
  // 4 around to a small number.
  if (pos > page_.size() || page_.size() - pos < 4) return std::nullopt;
  return base::load_u32(page_.data() + pos);
}

size_t BranchAccessor::keys_start() const { return fixed_part(num_keys_, key_width_); }

std::optional<size_t> BranchAccessor::key_start(size_t i) const {
  if (i == 0) return keys_start();
  if (key_width_) return keys_start() + i * *key_width_;
  return u32_at(32 + 24 * num_keys_ + 4 * (i - 1));
}

std::optional<size_t> BranchAccessor::key_end(size_t i) const {
  if (key_width_) return keys_start() + (i + 1) * *key_width_;
  return u32_at(32 + 24 * num_keys_ + 4 * i);
}

std::optional<ByteView> BranchAccessor::key(size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  auto s = key_start(i);
  auto e = key_end(i);
  // Variable-width ends come from the page itself, so a decreasing pair or one past the page gives
  // nullopt; equal offsets are an empty key.
  if (!s || !e || *s > *e || *e > page_.size()) return std::nullopt;
  return page_.subspan(*s, *e - *s);
}

std::optional<PageNumber> BranchAccessor::child_page(size_t i) const {
  // i equal to the key count is valid: it is the last child. With 2 keys, child 2's page number
  // lies at 8 + 48 + 16 = 72, right before the end offsets at 80.
  if (i > num_keys_) return std::nullopt;
  size_t pos = 8 + 16 * (num_keys_ + 1) + 8 * i;
  if (pos + 8 > page_.size()) return std::nullopt;
  return PageNumber::from_u64(base::load_u64(page_.data() + pos));
}

std::optional<Checksum> BranchAccessor::child_checksum(size_t i) const {
  if (i > num_keys_) return std::nullopt;
  size_t pos = 8 + 16 * i;
  if (pos + 16 > page_.size()) return std::nullopt;
  return load_checksum(page_.data() + pos);
}

std::optional<size_t> BranchAccessor::total_length() const {
  if (num_keys_ == 0) return std::nullopt;
  return key_end(num_keys_ - 1);
}

std::pair<size_t, PageNumber> BranchAccessor::child_for_key(ByteView query,
                                                            KeyCompare compare) const {
  const size_t index =
      bisect_page_keys(page_, keys_start(), 32 + 24 * num_keys_, num_keys_, key_width_, query, compare)
          .first;
  auto child = child_page(index);
  // A page too short for its child array fails this assertion rather than giving an error, so
  // pages from the file must pass check_branch beforehand.
  MAROLIN_ASSERT(child.has_value());
  return {index, *child};
}

// ---- check_branch ----

StorageResult<void> check_branch(ByteView page, PageNumber number, Width key_width,
                                 BytesValid key_valid, KeyCompare compare) {
  if (page.size() < 4) return base::fail(branch_damaged(number, "Page shorter than its header"));
  if (page[0] != BRANCH)
    return base::fail(branch_damaged(number, fmt::format("Type byte is {}", page[0])));
  const size_t n = base::load_u16(page.data() + 2);
  if (n == 0) return base::fail(branch_damaged(number, "Number of keys is zero"));
  const size_t start = fixed_part(n, key_width);
  // The loop below reads end offsets without a bounds check of its own, so the arrays must be
  // known to fit first.
  if (start > page.size())
    return base::fail(branch_damaged(number, "Child arrays beyond end of page"));
  size_t pos = start;
  for (size_t i = 0; i < n; ++i) {
    size_t end = key_width ? pos + *key_width : base::load_u32(page.data() + 32 + 24 * n + 4 * i);
    if (end < pos || end > page.size())
      return base::fail(branch_damaged(
          number, fmt::format("Key {} ends at {} outside {}..{}", i, end, pos, page.size())));
    pos = end;
  }
  // From here on key(i) has a value for each i < n, because the loop above found each range
  // ordered and inside the page; hence the direct dereferences.
  if (key_valid == nullptr && compare == nullptr) return {};
  BranchAccessor branch(page, key_width);
  for (size_t i = 0; i < n; ++i) {
    ByteView k = *branch.key(i);
    if (key_valid && !key_valid(k))
      return base::fail(branch_damaged(number, fmt::format("Key {} is not a valid stored key", i)));
    if (compare && i > 0 && compare(*branch.key(i - 1), k) >= 0)
      return base::fail(branch_damaged(number, fmt::format("Keys {} and {} out of order", i - 1, i)));
  }
  return {};
}

// ---- RawBranchBuilder ----

RawBranchBuilder::RawBranchBuilder(std::span<uint8_t> page, Width key_width, size_t num_keys)
    : page_(page), key_width_(key_width), num_keys_(num_keys) {
  // The count is written before any key because it fixes where every array starts. It cannot
  // change during the build, and finish() asserts that this many keys arrived.
  MAROLIN_ASSERT(num_keys > 0);
  MAROLIN_ASSERT(num_keys <= 0xffff);
  MAROLIN_ASSERT(page.size() >= fixed_part(num_keys, key_width));
  page[0] = BRANCH;
  base::store_u16(page.data() + 2, uint16_t(num_keys));
}

void RawBranchBuilder::write_first_page(PageNumber page, Checksum checksum) {
  store_checksum(page_.data() + 8, checksum);
  base::store_u64(page_.data() + 8 + 16 * (num_keys_ + 1), page.to_u64());
}

void RawBranchBuilder::write_nth_key(ByteView key, PageNumber page, Checksum checksum, size_t n) {
  MAROLIN_ASSERT(n < num_keys_);
  // Order matters because a variable-width key starts at the end offset stored for key n - 1, read
  // back from the page below. With 2 such keys of 3 and 5 bytes, key 0 fills 88..91 and key 1
  // fills 91..96.
  MAROLIN_ASSERT(n == keys_written_);
  store_checksum(page_.data() + 8 + 16 * (n + 1), checksum);
  base::store_u64(page_.data() + 8 + 16 * (num_keys_ + 1) + 8 * (n + 1), page.to_u64());
  const size_t k = fixed_part(num_keys_, key_width_);
  size_t start;
  if (n == 0) start = k;
  else if (key_width_) start = k + n * *key_width_;
  else start = base::load_u32(page_.data() + 32 + 24 * num_keys_ + 4 * (n - 1));
  if (key_width_) MAROLIN_ASSERT(key.size() == *key_width_);
  const size_t end = start + key.size();
  MAROLIN_ASSERT(end <= page_.size());
  if (!key_width_) {
    MAROLIN_ASSERT(end <= std::numeric_limits<uint32_t>::max());
    base::store_u32(page_.data() + 32 + 24 * num_keys_ + 4 * n, uint32_t(end));
  }
  if (!key.empty()) std::memcpy(page_.data() + start, key.data(), key.size());
  keys_written_ = n + 1;
}

void RawBranchBuilder::finish() const { MAROLIN_ASSERT(keys_written_ == num_keys_); }

// ---- BranchBuilder ----

BranchBuilder::BranchBuilder(std::shared_ptr<PageAllocator> mem,
                             std::shared_ptr<SharedPageTracker> tracker, size_t capacity,
                             Width key_width)
    : mem_(std::move(mem)), tracker_(std::move(tracker)), key_width_(key_width) {
  children_.reserve(capacity);
  if (capacity > 0) keys_.reserve(capacity - 1);
}

void BranchBuilder::push_child(PageNumber page, Checksum checksum) {
  children_.emplace_back(page, checksum);
}

// Keeps only the view, so the key's bytes must stay in place until the builder's result has been
// written or copied.
void BranchBuilder::push_key(ByteView key) {
  keys_.push_back(key);
  total_key_bytes_ += key.size();
}

void BranchBuilder::push_all(const BranchAccessor& branch) {
  for (size_t i = 0; i < branch.count_children(); ++i) {
    auto page = branch.child_page(i);
    auto checksum = branch.child_checksum(i);
    MAROLIN_ASSERT(page && checksum);
    push_child(*page, *checksum);
  }
  for (size_t i = 0; i < branch.num_keys(); ++i) {
    auto k = branch.key(i);
    MAROLIN_ASSERT(k.has_value());
    push_key(*k);
  }
}

bool BranchBuilder::should_split() const {
  // A split gives the middle key away and leaves each half at least one, so it takes 3 keys. With
  // fewer the branch stays whole even above the page size, and write_page asks for the bytes it
  // needs.
  if (keys_.size() < 3) return false;
  return branch_required_bytes(keys_.size(), key_width_, total_key_bytes_) > mem_->get_page_size();
}

// The caller must hold tracker_->mutex, since the new page is recorded in the tracker's policy
// here.
StorageResult<PageMut> BranchBuilder::write_page(size_t first_child, size_t first_key,
                                                 size_t num_keys) {
  size_t key_bytes = 0;
  for (size_t i = first_key; i < first_key + num_keys; ++i) key_bytes += keys_[i].size();
  PageMut page = TRY(mem_->allocate_untracked(branch_required_bytes(num_keys, key_width_, key_bytes)));
  tracker_->policy.insert(page.get_page_number());
  RawBranchBuilder raw(page.memory_mut(), key_width_, num_keys);
  raw.write_first_page(children_[first_child].first, children_[first_child].second);
  for (size_t n = 0; n < num_keys; ++n) {
    const Child& c = children_[first_child + n + 1];
    raw.write_nth_key(keys_[first_key + n], c.first, c.second, n);
  }
  raw.finish();
  return page;
}

StorageResult<PageMut> BranchBuilder::build() {
  MAROLIN_ASSERT(children_.size() == keys_.size() + 1);
  MAROLIN_ASSERT(!keys_.empty());  // num_keys > 0
  std::lock_guard lock(tracker_->mutex);
  return write_page(0, 0, keys_.size());
}

StorageResult<std::tuple<PageMut, ByteView, PageMut>> BranchBuilder::build_split() {
  std::lock_guard lock(tracker_->mutex);
  MAROLIN_ASSERT(children_.size() == keys_.size() + 1);
  MAROLIN_ASSERT(keys_.size() >= 3);
  const size_t n = keys_.size();
  // With 5 keys d is 2: the first page gets keys 0 and 1 with children 0 to 2, the second keys 3
  // and 4 with children 3 to 5. Key 2 goes to the caller as the separator, still a view of the
  // bytes given to push_key.
  const size_t d = n / 2;
  PageMut first = TRY(write_page(0, 0, d));
  PageMut second = TRY(write_page(d + 1, d + 1, n - d - 1));
  return std::tuple<PageMut, ByteView, PageMut>(std::move(first), keys_[d], std::move(second));
}

// Copies the keys, so the result no longer depends on the bytes they were borrowed from, but moves
// the children out, which leaves the builder unfit for building.
std::pair<std::vector<BranchBuilder::Child>, std::vector<ByteString>> BranchBuilder::into_parts() {
  std::vector<ByteString> keys;
  keys.reserve(keys_.size());
  for (ByteView k : keys_) keys.emplace_back(k.begin(), k.end());
  return {std::move(children_), std::move(keys)};
}

// ---- BranchMutator ----

BranchMutator::BranchMutator(std::span<uint8_t> page) : page_(page) {
  MAROLIN_ASSERT(page.size() >= 4 && page[0] == BRANCH);
}

void BranchMutator::write_child_page(size_t i, PageNumber page, Checksum checksum) {
  const size_t n = base::load_u16(page_.data() + 2);
  MAROLIN_ASSERT(i <= n);
  MAROLIN_ASSERT(8 + 16 * (n + 1) + 8 * (i + 1) <= page_.size());
  store_checksum(page_.data() + 8 + 16 * i, checksum);
  base::store_u64(page_.data() + 8 + 16 * (n + 1) + 8 * i, page.to_u64());
}

namespace {

// The end of the keys: the bytes a branch of n keys uses.
size_t used_bytes(ByteView page, size_t n, Width key_width) {
  // Needs n >= 1 for variable-width keys: the last end offset is read, and n - 1 would wrap at
  // zero.
  if (key_width) return fixed_part(n, key_width) + n * *key_width;
  return base::load_u32(page.data() + 32 + 24 * n + 4 * (n - 1));
}

}  // namespace

bool BranchMutator::sufficient_insert_inplace_space(ByteView page, Width key_width,
                                                    size_t key_bytes) {
  const size_t n = base::load_u16(page.data() + 2);
  if (n + 1 > 0xffff) return false;
  // One more child costs 16 bytes of checksum and 8 of page number, and a variable-width key 4
  // more for its end offset. A 5-byte variable-width key thus needs 24 + 4 + 5 = 33 free bytes.
  const size_t growth = 24 + (key_width ? 0 : 4) + key_bytes;
  return used_bytes(page, n, key_width) + growth <= page.size();
}

// The separator is copied in after the moves, so it must not be a view into this page. For
// example, with one 1-byte variable-width key, i = 0 and a 1-byte separator, the page numbers move
// from 40 to 56, the end offsets from 56 to 80 and the keys from 60 to 88, and the used bytes grow
// from 61 to 90.
void BranchMutator::insert_child(size_t i, Width key_width, PageNumber left,
                                 Checksum left_checksum, ByteView separator, PageNumber right,
                                 Checksum right_checksum) {
  const size_t n = base::load_u16(page_.data() + 2);
  MAROLIN_ASSERT(i <= n && n >= 1);
  if (key_width) MAROLIN_ASSERT(separator.size() == *key_width);
  const size_t g = key_width ? 0 : 4;
  const size_t s = separator.size();
  const size_t total = used_bytes(page_, n, key_width);
  MAROLIN_ASSERT(total + 24 + g + s <= page_.size());

  const size_t pages_old = 8 + 16 * (n + 1), ends_old = 32 + 24 * n, keys_old = ends_old + g * n;
  const size_t pages_new = pages_old + 16, ends_new = ends_old + 24, keys_new = keys_old + 24 + g;
  // The start of old key i must be read now, since the moves overwrite the old end offsets.
  size_t key_start = keys_old;
  if (i > 0) key_start = key_width ? keys_old + i * *key_width
                                   : base::load_u32(page_.data() + ends_old + 4 * (i - 1));
  MAROLIN_ASSERT(key_start >= keys_old && key_start <= total);

  // Every block moves towards the end, so the last one moves first.
  struct Move {
    size_t src, len, dst;
  };
  // Checksums 0 to i stay in place. Slots i and i + 1 of both child arrays are rewritten below, so
  // what the moves leave there does not matter.
  const Move moves[] = {{8 + 16 * (i + 1), pages_old - (8 + 16 * (i + 1)), 8 + 16 * (i + 2)},
                        {pages_old, 8 * (i + 1), pages_new},
                        {pages_old + 8 * (i + 1), ends_old - (pages_old + 8 * (i + 1)),
                         pages_new + 8 * (i + 2)},
                        {ends_old, g * i, ends_new},
                        {ends_old + g * i, keys_old - (ends_old + g * i), ends_new + g * (i + 1)},
                        {keys_old, key_start - keys_old, keys_new},
                        {key_start, total - key_start, keys_new + (key_start - keys_old) + s}};
  for (auto it = std::rbegin(moves); it != std::rend(moves); ++it) {
    if (it->len == 0 || it->src == it->dst) continue;
    std::memmove(page_.data() + it->dst, page_.data() + it->src, it->len);
  }

  // The new count must be stored before write_child_page runs, as that reads it to find the page
  // numbers and would otherwise use the old layout.
  base::store_u16(page_.data() + 2, uint16_t(n + 1));
  write_child_page(i, left, left_checksum);
  write_child_page(i + 1, right, right_checksum);
  if (g) {
    uint8_t* ends = page_.data() + ends_new;
    for (size_t j = 0; j <= n; ++j) {
      if (j == i) continue;
      // The moved end offsets still hold old positions. Keys before i moved by 24 + g, those after
      // it by the separator's s bytes as well: in the example above the old key's end goes from 61
      // to 61 + 29 = 90, and the separator ends at 89.
      uint32_t end = base::load_u32(ends + 4 * j) + uint32_t(j < i ? 24 + g : 24 + g + s);
      base::store_u32(ends + 4 * j, end);
    }
    base::store_u32(ends + 4 * i, uint32_t(keys_new + (key_start - keys_old) + s));
  }
  if (s) std::memcpy(page_.data() + keys_new + (key_start - keys_old), separator.data(), s);
}

}  // namespace zelk
