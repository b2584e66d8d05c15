/*
 * Hashes the used part of a leaf or branch page, then builds two recursive descents on page reads.
 * Verification hashes a page and compares the result with what its parent records before it looks
 * at any child, so child page numbers are taken only from a branch that matched. The page walk
 * compares no checksums: it checks a branch's layout and hands the visitor the path down to the
 * page. Both fetch pages through the tree's own read_page, and a failed read ends either one with
 * that error.
 */
#include "zelk/tree_store/checksum.h"

#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include <fmt/format.h>

#include "base/le.h"
#include "zelk/tree_store/branch.h"

namespace zelk {
namespace {

// Compares by subtraction once pos is known to lie inside the page, so a huge pos taken from a
// damaged count cannot wrap the sum pos + 4.
std::optional<size_t> u32_inside(ByteView page, size_t pos) {
  if (pos > page.size() || page.size() - pos < 4) return std::nullopt;
  return base::load_u32(page.data() + pos);
}

}  // namespace

Checksum hash128(ByteView bytes) {
  // The dispatching entry picks the widest vector unit the processor has
  // (the plain one is built for the baseline instruction set); the hash is
  // the same, about twice as fast on AVX2, which a repair's verification of
  // every page of the file feels.
#if defined(__x86_64__)
  XXH128_hash_t h = XXH3_128bits_dispatch(bytes.data(), bytes.size());
#else
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
#endif
  // The high half goes into the upper 64 bits; stored checksums compare equal only with this
  // order.
  return (Checksum(h.high64) << 64) | h.low64;
}

StorageResult<Checksum> leaf_checksum(ByteView page, PageNumber number, Width key_width,
                                      Width value_width) {
  // The name only for an error: formatting it for every page was a
  // measurable part of verifying a whole file.
  auto name = [&] { return number.debug_string(); };
  if (page.size() < 4)
    return base::fail(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Number of pairs is zero", name())));
  const size_t n = base::load_u16(page.data() + 2);
  if (n == 0)
    return base::fail(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Number of pairs is zero", name())));
  size_t end;
  std::optional<size_t> found;
  // With both widths fixed no end is stored and it is worked out: 3 pairs of 8-byte keys and
  // 16-byte values end at 4 + 24 + 48 = 76.
  if (key_width && value_width) {
    found = 4 + n * *key_width + n * *value_width;
  } else if (value_width) {
    // The key ends start at byte 4, so the last of n sits at 4 + 4 * (n - 1) = 4 * n. The values
    // follow that key directly.
    found = u32_inside(page, 4 * n);
    if (found) *found += n * *value_width;
  } else {
    // The last value's stored end is the end of the leaf. With 3 pairs and both widths variable,
    // the value ends start at 16 and the last one is read at 24.
    size_t array = key_width ? 4 : 4 + 4 * n;
    found = u32_inside(page, array + 4 * (n - 1));
  }
  if (!found)
    return base::fail(StorageError::corrupted(fmt::format(
        "Leaf page {} corrupted. Couldn't find offset for pair {}", name(), n - 1)));
  end = *found;
  // The end comes from the page itself, so it is tested before first() cuts there. Bytes after it
  // do not enter the hash.
  if (end > page.size())
    return base::fail(StorageError::corrupted(fmt::format(
        "Leaf page {} corrupted. Last offset {} beyond end of data {}", name(), end, page.size())));
  return hash128(page.first(end));
}

StorageResult<Checksum> branch_checksum(ByteView page, PageNumber number, Width key_width) {
  auto name = [&] { return number.debug_string(); };
  // A page too short for its header counts as having no keys, so both cases give the same error.
  const size_t n = page.size() < 4 ? 0 : base::load_u16(page.data() + 2);
  if (n == 0)
    return base::fail(StorageError::corrupted(
        fmt::format("Branch page {} corrupted. Number of keys is zero", name())));
  // The keys start at 32 + 24 * n when their width is fixed: 2 keys of 4 bytes end at 32 + 48 + 8
  // = 88. Otherwise the last key's end is read from the array at that place, here at 32 + 48 + 4 =
  // 84.
  std::optional<size_t> found;
  if (key_width) found = 32 + 24 * n + n * *key_width;
  else found = u32_inside(page, 32 + 24 * n + 4 * (n - 1));
  if (!found)
    return base::fail(StorageError::corrupted(fmt::format(
        "Branch page {} corrupted. Can't find offset for key {}", name(), n - 1)));
  if (*found > page.size())
    return base::fail(StorageError::corrupted(fmt::format(
        "Branch page {} corrupted. Last offset {} beyond end of data {}", name(), *found,
        page.size())));
  return hash128(page.first(*found));
}

StorageResult<bool> RawBtree::verify_checksum_helper(PageNumber number, Checksum expected) const {
  PageImpl page = TRY(read_page(number));
  ByteView bytes = page.memory();
  if (bytes.empty()) return false;
  switch (bytes[0]) {
    case LEAF: {
      // A leaf whose end cannot be found is a mismatch here, not an error.
      auto sum = leaf_checksum(bytes, number, key_width, value_width);
      return sum.has_value() && *sum == expected;
    }
    case BRANCH: {
      auto sum = branch_checksum(bytes, number, key_width);
      if (!sum || *sum != expected) return false;
      // The checksum matched, so the arrays it covers lie inside the page.
      BranchAccessor branch(bytes, key_width);
      for (size_t i = 0; i < branch.count_children(); ++i) {
        auto child = branch.child_page(i);
        auto child_sum = branch.child_checksum(i);
        if (!child || !child_sum) return false;
        // TRY passes on a failed read, while a mismatch below comes back as false and skips the
        // remaining siblings.
        if (!TRY(verify_checksum_helper(*child, *child_sum))) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

StorageResult<bool> RawBtree::verify_checksum() const {
  if (!root) return true;
  return verify_checksum_helper(root->root, root->checksum);
}

// The page to visit is the last one in path. One vector serves the whole walk, so a visitor that
// wants to keep the path must copy it. The visitor runs before the page is read and may see a page
// whose read then fails.
StorageResult<void> UntypedBtree::visit_pages_helper(std::vector<PageNumber>& path,
                                                     const PageVisitor& visitor) const {
  const PageNumber number = path.back();
  TRY_VOID(visitor(path));
  PageImpl page = TRY(read_page(number));
  ByteView bytes = page.memory();
  if (bytes.size() < 4)
    return base::fail(StorageError::corrupted(
        fmt::format("Page {} corrupted. Shorter than a page header", number.debug_string())));
  switch (bytes[0]) {
    case LEAF:
      return {};
    case BRANCH: {
      // Comes before the loop, which dereferences each child number without testing it.
      TRY_VOID(check_branch(bytes, number, key_width));
      BranchAccessor branch(bytes, key_width);
      for (size_t i = 0; i < branch.count_children(); ++i) {
        path.push_back(*branch.child_page(i));
        // The result is held until the child is popped, so path is back to this page even when the
        // walk fails below.
        auto r = visit_pages_helper(path, visitor);
        path.pop_back();
        TRY_VOID(r);
      }
      return {};
    }
    default:
      return base::fail(StorageError::corrupted(fmt::format(
          "Page {} corrupted. Unknown page type {}", number.debug_string(), bytes[0])));
  }
}

StorageResult<void> UntypedBtree::visit_all_pages(const PageVisitor& visitor) const {
  if (!root) return {};
  std::vector<PageNumber> path{root->root};
  return visit_pages_helper(path, visitor);
}

}  // namespace zelk
