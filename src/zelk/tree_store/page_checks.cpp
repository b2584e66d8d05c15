#include "zelk/tree_store/page_checks.h"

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

std::pair<size_t, bool> leaf_search(const LeafAccessor& leaf, ByteView key, KeyCompare compare) {
  return leaf.search_key(key, compare);
}

std::pair<size_t, PageNumber> branch_child_for_key(const BranchAccessor& branch, ByteView key,
                                                   KeyCompare compare) {
  return branch.child_for_key(key, compare);
}

}  // namespace zelk
