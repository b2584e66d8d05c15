#include "zelk/tree_store/page_checks.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/le.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/leaf.h"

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

namespace {

// One slot of the per-thread memory of checked buffers. Holding the buffer
// keeps its address from being reused and makes the writer copy it rather
// than change it in place, so a hit always means the very bytes checked.
struct CheckedPage {
  PageBuffer buffer;
  PageNumber number;
  std::optional<size_t> key_width;
  std::optional<size_t> value_width;
  uint8_t kind = 0;
};

constexpr size_t kCheckedSlots = 64;

}  // namespace

StorageResult<uint8_t> check_tree_page(const PageImpl& page, const TreeShape& shape) {
  // A page of the write transaction's own write buffer was built here, not
  // read from the file; remembering it would also make every later write of
  // it copy the buffer the slot still holds.
  if (page.own_write()) {
    ByteView bytes = page.memory();
    if (bytes.size() >= 4 && (bytes[0] == LEAF || bytes[0] == BRANCH)) return bytes[0];
  }
  thread_local std::array<CheckedPage, kCheckedSlots> checked;
  const PageBuffer& buffer = page.buffer();
  if (!buffer) return check_tree_page(page.memory(), page.get_page_number(), shape);
  CheckedPage& slot =
      checked[(reinterpret_cast<uintptr_t>(buffer.get()) >> 4) % kCheckedSlots];
  if (slot.buffer == buffer && slot.number == page.get_page_number() &&
      slot.key_width == shape.key_width && slot.value_width == shape.value_width)
    return slot.kind;
  uint8_t kind = TRY(check_tree_page(page.memory(), page.get_page_number(), shape));
  slot = CheckedPage{buffer, page.get_page_number(), shape.key_width, shape.value_width, kind};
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
