#include "zelk/tree_store/page_checks.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/le.h"
#include "base/panic.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/checksum.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {
namespace {

StorageError damaged(PageNumber number, const std::string& what) {
  return StorageError::corrupted("Page " + number.debug_string() + " corrupted. " + what);
}

}  // namespace

StorageResult<uint8_t> check_tree_page(ByteView page, PageNumber number, const TreeShape& shape) {
  if (page.size() < 4) return base::fail(damaged(number, "Page shorter than its header"));
  switch (page[0]) {
    case LEAF:
      TRY_VOID(check_leaf(page, number, shape.key_width, shape.value_width));
      return LEAF;
    case BRANCH:
      TRY_VOID(check_branch(page, number, shape.key_width));
      return BRANCH;
    default:
      return base::fail(damaged(number, "Unknown page type " + std::to_string(page[0])));
  }
}

StorageResult<void> check_page_checksum(ByteView page, PageNumber number, uint8_t kind,
                                        const TreeShape& shape, Checksum expected) {
  if (expected == PENDING_CHECKSUM) return {};
  Checksum sum = kind == LEAF ? TRY(leaf_checksum(page, number, shape.key_width, shape.value_width))
                              : TRY(branch_checksum(page, number, shape.key_width));
  if (sum != expected)
    return base::fail(damaged(number, "Its checksum differs from the one its parent records"));
  return {};
}

StorageResult<uint8_t> verify_tree_page(ByteView page, PageNumber number, const TreeShape& shape,
                                        Checksum expected) {
  uint8_t kind = TRY(check_tree_page(page, number, shape));
  TRY_VOID(check_page_checksum(page, number, kind, shape, expected));
  return kind;
}

namespace {

// One slot of the per-thread memory of checked buffers. Holding the buffer
// keeps its address from being reused and makes the writer copy it rather
// than change it in place, so a hit always means the very bytes checked.
struct RememberedCheck {
  PageBuffer buffer;
  PageNumber number;
  std::optional<size_t> key_width;
  std::optional<size_t> value_width;
  uint8_t kind = 0;
  // The checksum the bytes were found to match, when one was checked.
  std::optional<Checksum> matched;
};

constexpr size_t kCheckedSlots = 64;

struct CheckedSlots {
  std::array<RememberedCheck, kCheckedSlots> slots;
  ~CheckedSlots();
};

// This thread's slots once made, and whether they have ended. A thread's
// thread-local objects are torn down before its static ones, and a
// database may well be closed by either kind afterwards (a program's
// static state closing its store at exit): from then on pages are checked
// without being remembered. Both trivially destructible, so they stay
// readable until the thread is gone.
thread_local CheckedSlots* current_checked = nullptr;
thread_local bool checked_ended = false;

CheckedSlots::~CheckedSlots() {
  current_checked = nullptr;
  checked_ended = true;
}

// The slot for `buffer`, or none once this thread's slots have ended.
RememberedCheck* remembered_slot(const PageBuffer& buffer) {
  if (current_checked == nullptr) {
    if (checked_ended) return nullptr;
    thread_local CheckedSlots checked;
    current_checked = &checked;
  }
  return &current_checked->slots[(reinterpret_cast<uintptr_t>(buffer.get()) >> 4) % kCheckedSlots];
}

bool remembers(const RememberedCheck& slot, const PageImpl& page, const TreeShape& shape) {
  return slot.buffer == page.buffer() && slot.number == page.get_page_number() &&
         slot.key_width == shape.key_width && slot.value_width == shape.value_width;
}

// A page the write transaction built itself (it sits in the write buffer):
// never read from the file, so its kind byte is all there is to check.
std::optional<uint8_t> own_kind(const PageImpl& page) {
  if (!page.own_write()) return std::nullopt;
  ByteView bytes = page.memory();
  if (bytes.size() >= 4 && (bytes[0] == LEAF || bytes[0] == BRANCH)) return bytes[0];
  return std::nullopt;
}

// The kind of a page, checked for its layout and, with `expected`, its
// checksum; remembered per thread for the buffer.
StorageResult<uint8_t> checked_kind(const PageImpl& page, const TreeShape& shape,
                                    std::optional<Checksum> expected) {
  const PageNumber number = page.get_page_number();
  const PageBuffer& buffer = page.buffer();
  RememberedCheck* remembered = buffer ? remembered_slot(buffer) : nullptr;
  if (remembered == nullptr) {
    uint8_t kind = TRY(check_tree_page(page.memory(), number, shape));
    if (expected) TRY_VOID(check_page_checksum(page.memory(), number, kind, shape, *expected));
    return kind;
  }
  RememberedCheck& slot = *remembered;
  if (remembers(slot, page, shape) && (!expected || slot.matched == expected)) return slot.kind;
  uint8_t kind = remembers(slot, page, shape) ? slot.kind
                                               : TRY(check_tree_page(page.memory(), number, shape));
  if (expected) TRY_VOID(check_page_checksum(page.memory(), number, kind, shape, *expected));
  slot = RememberedCheck{buffer, number, shape.key_width, shape.value_width, kind, expected};
  return kind;
}

}  // namespace

StorageResult<uint8_t> check_tree_page(const PageImpl& page, const TreeShape& shape) {
  // Remembering a page of the write buffer would also make every later
  // write of it copy the buffer the slot still holds.
  if (auto kind = own_kind(page)) return *kind;
  return checked_kind(page, shape, std::nullopt);
}

StorageResult<uint8_t> verify_tree_page(TransactionalMemory& mem, const PageImpl& page,
                                        const TreeShape& shape, Checksum expected) {
  if (auto kind = own_kind(page)) return *kind;
  const bool committed = expected != PENDING_CHECKSUM && !mem.uncommitted(page.get_page_number());
  return checked_kind(page, shape, committed ? std::optional(expected) : std::nullopt);
}

namespace {

// The note a passed check leaves on a cached buffer: a marker bit, the kind
// and both widths (each + 1, 0 for variable), and whether the page also
// matched the checksum its parent records (a page of the running write
// transaction has none yet). None for widths too large to pack; such pages
// are simply checked on every read.
constexpr uint64_t kNoteMarker = uint64_t(1) << 63;
constexpr uint64_t kNoteChecksumMatched = uint64_t(1) << 62;

std::optional<uint64_t> check_note(uint8_t kind, const TreeShape& shape) {
  constexpr size_t kLimit = (size_t(1) << 24) - 1;
  auto packed = [](const std::optional<size_t>& width) -> uint64_t {
    return width ? uint64_t(*width) + 1 : 0;
  };
  if ((shape.key_width && *shape.key_width >= kLimit) ||
      (shape.value_width && *shape.value_width >= kLimit))
    return std::nullopt;
  return kNoteMarker | uint64_t(kind) | (packed(shape.key_width) << 8) |
         (packed(shape.value_width) << 32);
}

}  // namespace

uint8_t noted_kind(uint64_t note, const TreeShape& shape) {
  if (note == 0) return 0;
  uint8_t kind = uint8_t(note & 0xff);
  return check_note(kind, shape) == (note & ~kNoteChecksumMatched) ? kind : 0;
}

StorageResult<uint8_t> check_noted_page(TransactionalMemory& mem, const PageImpl& page, uint64_t note,
                                        bool cached, Checksum expected, CacheHint hint,
                                        const TreeShape& shape) {
  uint8_t kind = noted_kind(note, shape);
  if (kind != 0 && (note & kNoteChecksumMatched) != 0) return kind;
  if (auto own = own_kind(page)) return *own;
  // A read transaction sees committed pages only; the write transaction's
  // own pages (written out early and read back) carry no checksum until
  // its commit.
  const bool committed = hint == CacheHint::CommittedOnly ||
                         (expected != PENDING_CHECKSUM && !mem.uncommitted(page.get_page_number()));
  if (kind != 0 && !committed) return kind;
  kind = TRY(checked_kind(page, shape, committed ? std::optional(expected) : std::nullopt));
  if (cached) {
    if (auto fresh = check_note(kind, shape))
      mem.note_page(page, *fresh | (committed ? kNoteChecksumMatched : 0));
  }
  return kind;
}

StorageResult<CheckedPage> read_tree_page(TransactionalMemory& mem, PageNumber number,
                                          Checksum expected, CacheHint hint,
                                          const TreeShape& shape) {
  auto read = TRY(mem.get_page_noted(number, hint));
  uint8_t kind = TRY(check_noted_page(mem, read.page, read.note, read.cached, expected, hint, shape));
  return CheckedPage{std::move(read.page), kind};
}

StorageResult<uint8_t> check_mapped_page(TransactionalMemory& mem, ByteView page, PageNumber number,
                                         uint64_t offset, Checksum expected,
                                         const TreeShape& shape) {
  PagedCachedFile& file = mem.storage();
  const uint64_t fingerprint =
      PagedCachedFile::view_fingerprint(offset, number.to_u64(), expected, shape.key_width, shape.value_width);
  if (file.view_checked(fingerprint)) return page[0];
  uint8_t kind = TRY(verify_tree_page(page, number, shape, expected));
  file.note_view_checked(fingerprint);
  return kind;
}

std::pair<size_t, bool> leaf_search(const LeafAccessor& leaf, ByteView key, KeyCompare compare) {
  return leaf.search_key(key, compare);
}

std::pair<size_t, PageNumber> branch_child_for_key(const BranchAccessor& branch, ByteView key,
                                                   KeyCompare compare) {
  return branch.child_for_key(key, compare);
}

}  // namespace zelk

namespace zelk {
namespace {

enum class IntKey : uint8_t { None, U16, U32, U64 };

// Which integer key type a tree's order is, when its keys have that fixed
// width.
IntKey int_key(const TreeShape& shape) {
  if (!shape.key_width) return IntKey::None;
  if (shape.compare == &Value<uint32_t>::compare && *shape.key_width == 4) return IntKey::U32;
  if (shape.compare == &Value<uint64_t>::compare && *shape.key_width == 8) return IntKey::U64;
  if (shape.compare == &Value<uint16_t>::compare && *shape.key_width == 2) return IntKey::U16;
  return IntKey::None;
}

// The bisection of LeafAccessor::search_key and BranchAccessor::child_for_key
// over n keys of type Int stored back to back from `keys`: (index, found).
template <class Int>
std::pair<size_t, bool> bisect(const uint8_t* keys, size_t n, Int query) {
  size_t low = 0, high = n;
  while (low < high) {
    size_t middle = (low & high) + ((low ^ high) >> 1);
    Int stored = base::load_le<Int>(keys + middle * sizeof(Int));
    if (query > stored) low = middle + 1;
    else if (query < stored) high = middle;
    else return {middle, true};
  }
  return {low, false};
}

template <class Int>
std::pair<size_t, bool> bisect_in(ByteView page, size_t keys_start, size_t n, ByteView query) {
  MAROLIN_ASSERT(keys_start <= page.size() && n * sizeof(Int) <= page.size() - keys_start);
  return bisect<Int>(page.data() + keys_start, n, base::load_le<Int>(query.data()));
}

std::pair<size_t, bool> bisect_ints(IntKey kind, ByteView page, size_t keys_start, size_t n,
                                    ByteView query) {
  switch (kind) {
    case IntKey::U16: return bisect_in<uint16_t>(page, keys_start, n, query);
    case IntKey::U32: return bisect_in<uint32_t>(page, keys_start, n, query);
    default: return bisect_in<uint64_t>(page, keys_start, n, query);
  }
}

}  // namespace

std::pair<size_t, bool> leaf_search(const LeafAccessor& leaf, ByteView key, const TreeShape& shape) {
  IntKey kind = int_key(shape);
  if (kind == IntKey::None || key.size() != *shape.key_width)
    return leaf.search_key(key, shape.compare);
  const size_t n = leaf.num_pairs();
  // Fixed-width keys have no end-offset array; variable-width values do.
  const size_t keys_start = 4 + (shape.value_width ? 0 : 4 * n);
  return bisect_ints(kind, leaf.page(), keys_start, n, key);
}

std::pair<size_t, PageNumber> branch_child_for_key(const BranchAccessor& branch, ByteView key,
                                                   const TreeShape& shape) {
  IntKey kind = int_key(shape);
  if (kind == IntKey::None || key.size() != *shape.key_width)
    return branch.child_for_key(key, shape.compare);
  const size_t n = branch.num_keys();
  size_t child = bisect_ints(kind, branch.page(), 32 + 24 * n, n, key).first;
  auto page = branch.child_page(child);
  MAROLIN_ASSERT(page.has_value());
  return {child, *page};
}

}  // namespace zelk
