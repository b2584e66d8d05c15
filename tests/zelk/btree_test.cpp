// Lookups, the writable handle's contract and checksum finalisation.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/panic.h"
#include "tree_fixture.h"
#include "zelk/tree_store/page_checks.h"

namespace zelk::testing {
namespace {

ByteString filled(size_t n, uint8_t b = 0xab) { return ByteString(n, b); }
const TreeShape kU32Bytes = shape_of<uint32_t, Bytes>();

// (page number, checksum) of every child of a branch.
std::vector<std::pair<PageNumber, Checksum>> branch_children(Store& s, PageNumber p) {
  PageImpl page = *s.mem->get_page(p);
  BranchAccessor b(page, 4);
  std::vector<std::pair<PageNumber, Checksum>> out;
  for (size_t i = 0; i <= b.num_keys(); ++i) out.emplace_back(*b.child_page(i), *b.child_checksum(i));
  return out;
}

// A committed tree of at least two levels, reopened with empty caches.
struct Committed {
  Store s;
  std::optional<BtreeHeader> header;
  explicit Committed(uint32_t count = 200) {
    auto tree = s.tree<uint32_t, Bytes>();
    for (uint32_t k = 0; k < count; ++k) EXPECT_TRUE(tree.insert(2 * k, filled(100, uint8_t(k))).has_value());
    header = *tree.finalize_dirty_checksums();
    s.commit(header);
    s.reopen_with_tree(header, kU32Bytes);
  }
};

TEST(Btree, LookupsAcrossLevels) {
  Committed c;
  auto view = Btree<uint32_t, Bytes>::create(c.header, CacheHint::CommittedOnly, nullptr, c.s.mem);
  ASSERT_TRUE(view.has_value());
  PageImpl root = *c.s.mem->get_page(c.header->root);
  ASSERT_EQ(root.memory()[0], BRANCH);
  // A key equal to a separator lies left of it.
  ByteView separator = *BranchAccessor(root, 4).key(0);
  uint32_t sep = *Value<uint32_t>::from_bytes(separator);
  auto at_sep = view->get(sep);
  ASSERT_TRUE(at_sep.has_value() && at_sep->has_value());
  EXPECT_EQ((*at_sep)->bytes()[0], uint8_t(sep / 2));
  // Absent keys: between, below and above.
  for (uint32_t absent : {1u, 399u, 401u, 100000u}) EXPECT_FALSE(view->get(absent)->has_value());
  auto last = view->last();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(*(*last)->first.value(), 398u);
  EXPECT_EQ((*last)->second.bytes()[0], uint8_t(199));
  EXPECT_TRUE(*view->verify_checksum());
  size_t visited = 0;
  ASSERT_TRUE(view->visit_all_pages([&](const std::vector<PageNumber>&) -> StorageResult<void> {
                    ++visited;
                    return {};
                  }).has_value());
  EXPECT_EQ(visited, check_tree(*c.s.mem, c.header, kU32Bytes).pages.size());
}

// The read cache remembers that a page passed its check, for one buffer and
// one tree shape: a page damaged in the file is refused on every read, and
// a page checked for one shape is checked again when read for another.
TEST(Btree, CheckedPagesAreRememberedPerBufferAndShape) {
  Committed c;
  auto [leaf_number, leaf_sum] = branch_children(c.s, c.header->root)[0];
  auto [other_number, other_sum] = branch_children(c.s, c.header->root)[1];
  ByteString leaf_bytes;
  {
    PageImpl leaf = *c.s.mem->get_page(leaf_number);
    leaf_bytes.assign(leaf.memory().begin(), leaf.memory().end());
  }
  // Damage the first leaf in the file (pair count 0) behind a fresh cache.
  auto image = c.s.disk->current_image();
  auto at = std::search(image.begin(), image.end(), leaf_bytes.begin(), leaf_bytes.end());
  ASSERT_NE(at, image.end());
  uint8_t zero[2] = {0, 0};
  ASSERT_TRUE(c.s.disk->write(uint64_t(at - image.begin()) + 2, zero).has_value());
  c.s.reopen_with_tree(c.header, kU32Bytes);
  for (int round = 0; round < 2; ++round) {
    auto damaged = read_tree_page(*c.s.mem, leaf_number, leaf_sum, CacheHint::CommittedOnly, kU32Bytes);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(damaged.error().is(StorageError::Kind::Corrupted));
    EXPECT_EQ(c.s.mem->get_page_noted(leaf_number, CacheHint::CommittedOnly)->note, 0u);
  }
  auto view = Btree<uint32_t, Bytes>::create(c.header, CacheHint::CommittedOnly, nullptr, c.s.mem);
  EXPECT_FALSE(view->get(0).has_value()) << "a lookup through the damaged leaf";

  // An intact leaf: noted once it passed, and only for its own shape.
  auto first = read_tree_page(*c.s.mem, other_number, other_sum, CacheHint::CommittedOnly, kU32Bytes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, LEAF);
  auto noted = c.s.mem->get_page_noted(other_number, CacheHint::CommittedOnly);
  EXPECT_TRUE(noted->cached);
  EXPECT_NE(noted->note, 0u);
  const TreeShape variable{std::nullopt, std::nullopt, &Value<Bytes>::compare};
  EXPECT_FALSE(read_tree_page(*c.s.mem, other_number, other_sum, CacheHint::CommittedOnly, variable).has_value());
  EXPECT_TRUE(read_tree_page(*c.s.mem, other_number, other_sum, CacheHint::CommittedOnly, kU32Bytes).has_value());
}

TEST(Btree, EmptyTreeReadsNoPage) {
  Store s;
  size_t reads = s.disk->count(MemoryDisk::Op::Read);
  auto view = Btree<uint32_t, Bytes>::create(std::nullopt, CacheHint::CheckWriteBuffer, nullptr, s.mem);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->get(1)->has_value());
  EXPECT_FALSE(view->last()->has_value());
  EXPECT_EQ(s.disk->count(MemoryDisk::Op::Read), reads);
}

TEST(Btree, UnitKeyedTreeHoldsItsOneEntry) {
  Store s;
  auto tree = s.tree<Unit, SavepointId>();
  ASSERT_TRUE(tree.insert(Unit{}, SavepointId{7}).has_value());
  ASSERT_TRUE(tree.insert(Unit{}, SavepointId{8}).has_value());
  EXPECT_EQ(tree.len(), 1u);
  EXPECT_EQ((*tree.get(Unit{}))->value()->id, 8u);
}

TEST(Btree, ReadErrorsAreReturnedAndLeaveTheRootAlone) {
  // On the root page: every operation fails with the error; on a child page:
  // the lookup fails. The root header stays as it was.
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip == 0 ? "root page" : "child page");
    Committed c;
    auto tree = c.s.tree<uint32_t, Bytes>(c.header);
    c.s.disk->fail_on(MemoryDisk::Op::Read, IoError::from_errno(5), skip, true);
    EXPECT_FALSE(tree.get(10).has_value());
    if (skip == 0) {
      EXPECT_FALSE(tree.last().has_value());
      EXPECT_FALSE(tree.range(RangeBounds::all()).has_value());
      EXPECT_FALSE(tree.read_tree().has_value());
      EXPECT_FALSE(tree.insert(11, filled(1)).has_value());
      EXPECT_FALSE(tree.remove(10).has_value());
    }
    EXPECT_EQ(tree.get_root(), c.header);
  }
}

TEST(BtreeMut, InsertAndRemoveContract) {
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  auto first = tree.insert(1, filled(3));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(tree.get_root()->length, 1u);
  EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
  auto again = tree.insert(1, filled(4));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->bytes().size(), 3u);
  EXPECT_EQ(tree.len(), 1u);
  again = decltype(again)(std::nullopt);
  auto before = tree.get_root();
  auto absent = tree.remove(2);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(tree.get_root(), before);
  // A root split gives a root branch of two children and one key.
  for (uint32_t k = 2; k < 40; ++k) ASSERT_TRUE(tree.insert(k, filled(200)).has_value());
  PageImpl root = *s.mem->get_page(tree.get_root()->root);
  ASSERT_EQ(root.memory()[0], BRANCH);
  EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(tree.len(), 39u);
}

TEST(BtreeMut, InsertInplacePreconditionsStopTheProgram) {
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  EXPECT_THROW((void)tree.insert_inplace(1, filled(1)), base::Panic);
  ASSERT_TRUE(tree.insert(1, filled(10)).has_value());
  EXPECT_THROW((void)tree.insert_inplace(2, filled(1)), base::Panic);   // absent key
  EXPECT_THROW((void)tree.insert_inplace(1, filled(11)), base::Panic);  // longer value
  s.commit(*tree.finalize_dirty_checksums());
  EXPECT_THROW((void)tree.insert_inplace(1, filled(5)), base::Panic);   // committed page
}

TEST(Finalize, EmptyCleanAndDirtyTrees) {
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  auto empty = tree.finalize_dirty_checksums();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  // A single dirty leaf: the root checksum is the leaf's.
  ASSERT_TRUE(tree.insert(1, filled(10)).has_value());
  auto single = *tree.finalize_dirty_checksums();
  PageImpl leaf = *s.mem->get_page(single->root);
  EXPECT_EQ(single->checksum, *leaf_checksum(leaf.memory(), single->root, 4, std::nullopt));

  // Grow, finalise twice (same answer), commit: a clean root is returned as is.
  for (uint32_t k = 2; k < 300; ++k) ASSERT_TRUE(tree.insert(k, filled(60)).has_value());
  auto once = *tree.finalize_dirty_checksums();
  auto twice = *tree.finalize_dirty_checksums();
  EXPECT_EQ(once, twice);
  EXPECT_TRUE(verify_tree(s.mem, once, kU32Bytes));
  s.commit(once);
  EXPECT_EQ(*tree.finalize_dirty_checksums(), once);

  // Change one leaf: only that child's slot in the (new) root changes.
  auto before = branch_children(s, once->root);
  ASSERT_TRUE(tree.insert(299, filled(61)).has_value());
  auto after_header = *tree.finalize_dirty_checksums();
  auto after = branch_children(s, after_header->root);
  ASSERT_EQ(before.size(), after.size());
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
  EXPECT_EQ(changed, 1u);
  EXPECT_NE(after.back(), before.back());
  EXPECT_FALSE(check_tree(*s.mem, after_header, kU32Bytes).pending_anywhere);
  EXPECT_TRUE(verify_tree(s.mem, after_header, kU32Bytes));
}

TEST(Finalize, DirtyLeafVisitorSeesOnlyDirtyLeavesInOrder) {
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  for (uint32_t k = 0; k < 300; ++k) ASSERT_TRUE(tree.insert(k, filled(60)).has_value());
  s.commit(*tree.finalize_dirty_checksums());
  ASSERT_TRUE(tree.insert(299, filled(5)).has_value());  // only the rightmost leaf
  UntypedBtreeMut untyped(tree.get_root(), 4, std::nullopt, s.mem);
  std::vector<PageNumber> seen;
  auto walked = untyped.dirty_leaf_visitor([&](PageMut& leaf) -> StorageResult<void> {
    seen.push_back(leaf.get_page_number());
    return {};
  });
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(seen.size(), 1u);
  PageImpl root = *s.mem->get_page(tree.get_root()->root);
  BranchAccessor b(root, 4);
  EXPECT_EQ(seen[0], *b.child_page(b.num_keys()));
}

}  // namespace
}  // namespace zelk::testing
