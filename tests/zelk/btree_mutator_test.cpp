// The cases of the copy-on-write updates on hand-built trees: leaf and branch
// fill thresholds, in-place room, the oversized single pair, branch splits,
// merges with the first and last child, root collapse, the emptied tree, the
// deferred removal; and the faults: the 65,535-entry leaf, damaged pages, a
// change that fails part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/panic.h"

#include "tree_fixture.h"

namespace zelk::testing {
namespace {

using Entries = std::vector<std::pair<ByteString, ByteString>>;

ByteString u32(uint32_t v) { return Value<uint32_t>::as_bytes(v); }
ByteString filled(size_t n, uint8_t b = 0xab) { return ByteString(n, b); }
ByteString own(ByteView v) { return ByteString(v.begin(), v.end()); }
ByteString text_key(int i, size_t length) {
  std::string s = std::to_string(10000 + i);
  s.resize(length, 'x');
  return ByteString(s.begin(), s.end());
}

const TreeShape kU32Bytes = shape_of<uint32_t, Bytes>();
const TreeShape kTextU32 = shape_of<Text, uint32_t>();

PageNumber make_leaf(Store& s, const TreeShape& shape, const Entries& entries) {
  LeafBuilder b(s.mem, s.tracker, entries.size(), shape.key_width, shape.value_width);
  for (auto& [k, v] : entries) b.push(k, v);
  auto page = b.build();
  EXPECT_TRUE(page.has_value());
  return page->get_page_number();
}

PageNumber make_branch(Store& s, const TreeShape& shape, const std::vector<PageNumber>& children,
                       const std::vector<ByteString>& keys) {
  BranchBuilder b(s.mem, s.tracker, children.size(), shape.key_width);
  for (PageNumber c : children) b.push_child(c, PENDING_CHECKSUM);
  for (auto& k : keys) b.push_key(k);
  auto page = b.build();
  EXPECT_TRUE(page.has_value());
  return page->get_page_number();
}

PageImpl read(Store& s, PageNumber p) { return *s.mem->get_page(p, CacheHint::CheckWriteBuffer); }

std::vector<ByteString> leaf_keys(Store& s, PageNumber p, const TreeShape& shape) {
  PageImpl page = read(s, p);
  LeafAccessor leaf(page.memory(), shape.key_width, shape.value_width);
  std::vector<ByteString> out;
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    auto k = leaf.key_unchecked(i);
    out.emplace_back(k.begin(), k.end());
  }
  return out;
}

struct BranchView {
  std::vector<PageNumber> children;
  std::vector<Checksum> checksums;
  std::vector<ByteString> keys;
};
BranchView branch_of(Store& s, PageNumber p, const TreeShape& shape) {
  PageImpl page = read(s, p);
  EXPECT_EQ(page.memory()[0], BRANCH);
  BranchAccessor b(page.memory(), shape.key_width);
  BranchView v;
  for (size_t i = 0; i <= b.num_keys(); ++i) {
    v.children.push_back(*b.child_page(i));
    v.checksums.push_back(*b.child_checksum(i));
    if (i < b.num_keys()) v.keys.emplace_back(b.key(i)->begin(), b.key(i)->end());
  }
  return v;
}

TEST(BtreeMutator, LeafFillThresholdOnRemoval) {
  // n = 3, u32 keys with byte values: the two remaining entries hold 1353
  // key and value bytes, so a leaf of 4 x 3 + 1353 = 1365 bytes stays (edited
  // in place); with 1352 it is under-full and rewritten.
  struct Case {
    size_t remaining;
    bool kept_in_place;
  } cases[] = {{1353, true}, {1352, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.remaining);
    Store s;
    size_t first = 600, second = c.remaining - 8 - first;
    PageNumber leaf =
        make_leaf(s, kU32Bytes, {{u32(1), filled(50)}, {u32(2), filled(first)}, {u32(3), filled(second)}});
    auto tree = s.tree<uint32_t, Bytes>(BtreeHeader{leaf, PENDING_CHECKSUM, 3});
    {
      auto removed = tree.remove(1);
      ASSERT_TRUE(removed.has_value() && removed->has_value());
      EXPECT_EQ((*removed)->bytes().size(), 50u);
      EXPECT_EQ((*removed)->raw().removes_on_release(), c.kept_in_place);
    }
    // An under-full root leaf is rewritten (its page freed first, so the new
    // leaf may get the same number); a kept one was edited where it lies.
    EXPECT_EQ(s.tracked().size(), 1u);
    EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
    EXPECT_EQ(tree.len(), 2u);
    check_tree(*s.mem, tree.get_root(), kU32Bytes);
  }
}

TEST(BtreeMutator, InPlaceRoomBoundary) {
  // Leaf of (1, 100 bytes), (2, 100 bytes): 4 + 8 + 8 + 200 = 220 bytes used,
  // 3876 free.
  struct Case {
    const char* name;
    uint32_t key;
    size_t value;
    bool in_place;
  } cases[] = {
      {"replacement growing by exactly the free bytes", 1, 100 + 3876, true},
      {"replacement growing by one byte more", 1, 100 + 3877, false},
      {"new pair needing exactly the free bytes", 3, 3876 - 8, true},
      {"new pair needing one byte more", 3, 3876 - 7, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    PageNumber leaf = make_leaf(s, kU32Bytes, {{u32(1), filled(100)}, {u32(2), filled(100)}});
    auto tree = s.tree<uint32_t, Bytes>(BtreeHeader{leaf, PENDING_CHECKSUM, 2});
    ASSERT_TRUE(tree.insert(c.key, filled(c.value, 7)).has_value());
    bool same_single_page = tree.get_root()->root == leaf && s.tracked() == std::set<PageNumber>{leaf};
    EXPECT_EQ(same_single_page, c.in_place);
    auto got = tree.get(c.key);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->bytes().size(), c.value);
    check_tree(*s.mem, tree.get_root(), kU32Bytes);
  }
}

TEST(BtreeMutator, LeafWithSinglePairLargerThanAPage) {
  for (uint32_t new_key : {5u, 20u}) {
    SCOPED_TRACE(new_key);
    Store s;
    auto tree = s.tree<uint32_t, Bytes>();
    ASSERT_TRUE(tree.insert(10, filled(5000)).has_value());
    PageNumber big = tree.get_root()->root;
    EXPECT_EQ(big.page_order(), 1);
    auto header = *tree.finalize_dirty_checksums();
    s.commit(header);
    ASSERT_TRUE(tree.insert(new_key, filled(10)).has_value());
    BranchView root = branch_of(s, tree.get_root()->root, kU32Bytes);
    ASSERT_EQ(root.children.size(), 2u);
    if (new_key < 10) {
      // The new pair's leaf goes left; the big leaf stays as it was.
      EXPECT_EQ(root.keys[0], u32(5));
      EXPECT_EQ(root.checksums[0], PENDING_CHECKSUM);
      EXPECT_EQ(root.children[1], big);
      EXPECT_EQ(root.checksums[1], header->checksum);
    } else {
      EXPECT_EQ(root.keys[0], u32(10));
      EXPECT_EQ(root.children[0], big);
      EXPECT_EQ(root.checksums[0], header->checksum);
      EXPECT_EQ(root.checksums[1], PENDING_CHECKSUM);
    }
    EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
    EXPECT_TRUE(s.freed->pages.empty()) << "the big leaf is neither rewritten nor released";
    check_tree(*s.mem, tree.get_root(), kU32Bytes);
  }
}

TEST(BtreeMutator, BranchSplitsAtThreeFourAndSevenKeys) {
  // A root branch of m - 1 long separators whose last leaf splits, giving m
  // separators that no longer fit one page: the first page keeps m / 2 keys,
  // key m / 2 goes up, the second page keeps the rest.
  struct Case {
    size_t m, key_length, left, right;
  } cases[] = {{3, 1400, 1, 1}, {4, 1000, 2, 1}, {7, 560, 3, 3}};
  for (auto c : cases) {
    SCOPED_TRACE(c.m);
    Store s;
    std::vector<PageNumber> children;
    std::vector<ByteString> keys;
    uint64_t count = 0;
    for (size_t i = 1; i < c.m; ++i) {
      keys.push_back(text_key(int(i) * 10, c.key_length));
      children.push_back(make_leaf(s, kTextU32, {{keys.back(), u32(1)}}));
      ++count;
    }
    Entries last;
    size_t fit = (4096 - 4) / (c.key_length + 8);
    for (size_t j = 0; j < fit; ++j) last.push_back({text_key(int(c.m * 10 + j), c.key_length), u32(2)});
    children.push_back(make_leaf(s, kTextU32, last));
    count += fit;
    PageNumber root = make_branch(s, kTextU32, children, keys);
    auto tree = s.tree<Text, uint32_t>(BtreeHeader{root, PENDING_CHECKSUM, count});
    ByteString extra = text_key(int(c.m * 10 + fit), c.key_length);
    ASSERT_TRUE(tree.insert(as_text(extra), 3).has_value());

    BranchView top = branch_of(s, tree.get_root()->root, kTextU32);
    ASSERT_EQ(top.keys.size(), 1u);
    EXPECT_EQ(top.keys[0], keys[c.left]);  // separator m / 2 of the m went up
    EXPECT_EQ(branch_of(s, top.children[0], kTextU32).keys.size(), c.left);
    EXPECT_EQ(branch_of(s, top.children[1], kTextU32).keys.size(), c.right);
    EXPECT_EQ(top.checksums[0], PENDING_CHECKSUM);
    EXPECT_EQ(top.checksums[1], PENDING_CHECKSUM);
    TreeFacts facts = check_tree(*s.mem, tree.get_root(), kTextU32);
    EXPECT_EQ(facts.height, 3u);
  }
}

TEST(BtreeMutator, BranchFillThresholdOnRemoval) {
  // Root over two branches; the right one loses its last leaf and keeps two
  // separators. At 32 + 28 x 2 + 1277 = 1365 bytes it stays a branch of its
  // own; at 1364 it is under-full, merges with its neighbour, and the root,
  // left with one child, gives way: the tree loses a level.
  struct Case {
    size_t second_key;
    size_t height_after;
  } cases[] = {{639, 3}, {638, 2}};
  for (auto c : cases) {
    SCOPED_TRACE(c.second_key);
    Store s;
    ByteString a1 = text_key(1, 10), a2 = text_key(2, 10), x1 = text_key(3, 638),
               x2 = text_key(4, c.second_key), x3 = text_key(5, 10), y = text_key(6, 10);
    auto leaf_of = [&](const ByteString& k) { return make_leaf(s, kTextU32, {{k, u32(1)}}); };
    PageNumber b0 = make_branch(s, kTextU32, {leaf_of(a1), leaf_of(a2)}, {a1});
    PageNumber b1 = make_branch(s, kTextU32, {leaf_of(x1), leaf_of(x2), leaf_of(x3), leaf_of(y)},
                                {x1, x2, x3});
    PageNumber root = make_branch(s, kTextU32, {b0, b1}, {a2});
    auto tree = s.tree<Text, uint32_t>(BtreeHeader{root, PENDING_CHECKSUM, 6});
    ASSERT_TRUE(tree.remove(as_text(y)).has_value());
    TreeFacts facts = check_tree(*s.mem, tree.get_root(), kTextU32);
    EXPECT_EQ(facts.height, c.height_after);
    EXPECT_EQ(facts.entries, 5u);
  }
}

// Root branch with keys 10 and 20 over three leaves of two small entries.
struct ThreeLeaves {
  Store s;
  PageNumber l0, l1, l2, root;
  BtreeMut<uint32_t, Bytes> tree = s.tree<uint32_t, Bytes>();
  ThreeLeaves() {
    l0 = make_leaf(s, kU32Bytes, {{u32(5), filled(50)}, {u32(10), filled(50)}});
    l1 = make_leaf(s, kU32Bytes, {{u32(15), filled(50)}, {u32(20), filled(50)}});
    l2 = make_leaf(s, kU32Bytes, {{u32(25), filled(50)}, {u32(30), filled(50)}});
    root = make_branch(s, kU32Bytes, {l0, l1, l2}, {u32(10), u32(20)});
    tree = s.tree<uint32_t, Bytes>(BtreeHeader{root, PENDING_CHECKSUM, 6});
  }
};

TEST(BtreeMutator, UnderfullFirstChildMergesRightLastChildMergesLeft) {
  {
    ThreeLeaves t;
    ASSERT_TRUE(t.tree.remove(5).has_value());
    BranchView top = branch_of(t.s, t.tree.get_root()->root, kU32Bytes);
    EXPECT_EQ(top.keys, (std::vector<ByteString>{u32(20)}));
    EXPECT_EQ(leaf_keys(t.s, top.children[0], kU32Bytes),
              (std::vector<ByteString>{u32(10), u32(15), u32(20)}));
    EXPECT_EQ(top.children[1], t.l2);
  }
  {
    ThreeLeaves t;
    ASSERT_TRUE(t.tree.remove(30).has_value());
    BranchView top = branch_of(t.s, t.tree.get_root()->root, kU32Bytes);
    EXPECT_EQ(top.keys, (std::vector<ByteString>{u32(10)}));
    EXPECT_EQ(top.children[0], t.l0);
    EXPECT_EQ(leaf_keys(t.s, top.children[1], kU32Bytes),
              (std::vector<ByteString>{u32(15), u32(20), u32(25)}));
  }
}

TEST(BtreeMutator, OversizedMergePartnerIsLeftAlone) {
  Store s;
  PageNumber big = make_leaf(s, kU32Bytes, {{u32(10), filled(5000)}});
  PageNumber small = make_leaf(s, kU32Bytes, {{u32(15), filled(50)}, {u32(20), filled(50)}});
  PageNumber root = make_branch(s, kU32Bytes, {big, small}, {u32(10)});
  auto tree = s.tree<uint32_t, Bytes>(BtreeHeader{root, PENDING_CHECKSUM, 3});
  ASSERT_TRUE(tree.remove(20).has_value());
  BranchView top = branch_of(s, tree.get_root()->root, kU32Bytes);
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(top.children[0], big);
  EXPECT_EQ(leaf_keys(s, top.children[1], kU32Bytes), (std::vector<ByteString>{u32(15)}));
  check_tree(*s.mem, tree.get_root(), kU32Bytes);
}

// Keys past the end of the tree start a new leaf when the last one is full:
// a load in key order fills every leaf but the last, and the full leaf is
// neither rewritten nor copied, even once committed. A key inside the tree
// still splits its leaf in two halves.
TEST(BtreeMutator, KeysInKeyOrderFillTheirLeavesAndLeaveFullOnesAlone) {
  // A page holds 37 entries of 4 + 4 + 100 bytes: 2035 fill 55 leaves.
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  for (uint32_t k = 0; k < 2 * 2035; k += 2) ASSERT_TRUE(tree.insert(k, filled(100)).has_value());
  auto leaves_of = [&](const std::optional<BtreeHeader>& root) {
    std::vector<PageNumber> leaves;
    for (PageNumber p : check_tree(*s.mem, root, kU32Bytes).pages)
      if (read(s, p).memory()[0] == LEAF) leaves.push_back(p);
    return leaves;
  };
  std::vector<PageNumber> leaves = leaves_of(tree.get_root());
  ASSERT_EQ(leaves.size(), 55u);
  for (PageNumber p : leaves) {
    PageImpl page = read(s, p);
    EXPECT_EQ(LeafAccessor(page.memory(), size_t(4), std::nullopt).num_pairs(), 37u);
  }

  auto header = tree.finalize_dirty_checksums();
  ASSERT_TRUE(header.has_value());
  s.commit(*header);
  auto next = s.tree<uint32_t, Bytes>(*header);
  // The next key starts a new leaf; every full committed leaf stays.
  ASSERT_TRUE(next.insert(2 * 2035, filled(100)).has_value());
  std::vector<PageNumber> after = leaves_of(next.get_root());
  ASSERT_EQ(after.size(), 56u);
  EXPECT_TRUE(std::equal(leaves.begin(), leaves.end(), after.begin()));
  // A key in the middle of a full leaf splits it into two halves.
  ASSERT_TRUE(next.insert(2001, filled(100)).has_value());
  after = leaves_of(next.get_root());
  ASSERT_EQ(after.size(), 57u);
  size_t halves = 0;
  for (PageNumber p : after) {
    PageImpl page = read(s, p);
    size_t n = LeafAccessor(page.memory(), size_t(4), std::nullopt).num_pairs();
    if (n == 19) ++halves;  // 38 entries split by bytes
  }
  EXPECT_EQ(halves, 2u);
  EXPECT_EQ(check_tree(*s.mem, next.get_root(), kU32Bytes).entries, 2037u);
  EXPECT_TRUE(verify_tree(s.mem, *next.finalize_dirty_checksums(), kU32Bytes));
}

TEST(BtreeMutator, RootBranchCollapsesIntoItsLastChild) {
  Store s;
  PageNumber l0 = make_leaf(s, kU32Bytes, {{u32(5), filled(50)}, {u32(10), filled(50)}});
  PageNumber l1 = make_leaf(s, kU32Bytes, {{u32(20), filled(50)}});
  PageNumber root = make_branch(s, kU32Bytes, {l0, l1}, {u32(10)});
  auto tree = s.tree<uint32_t, Bytes>(BtreeHeader{root, PENDING_CHECKSUM, 3});
  auto header = *tree.finalize_dirty_checksums();
  Checksum l0_checksum = branch_of(s, root, kU32Bytes).checksums[0];
  s.commit(header);
  ASSERT_TRUE(tree.remove(20).has_value());
  EXPECT_EQ(tree.get_root(), (BtreeHeader{l0, l0_checksum, 2}));
  // Both replaced pages belong to the commit: listed, not freed.
  EXPECT_EQ(std::set<PageNumber>(s.freed->pages.begin(), s.freed->pages.end()),
            (std::set<PageNumber>{l1, root}));
}

TEST(BtreeMutator, RemovingTheLastEntryLeavesNoRoot) {
  Store s;
  auto tree = s.tree<uint64_t, Unit>();
  ASSERT_TRUE(tree.insert(7, Unit{}).has_value());
  auto removed = tree.remove(7);
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ((*removed)->bytes().size(), 0u);
  EXPECT_FALSE(tree.get_root().has_value());
  removed = decltype(removed)(std::nullopt);
  EXPECT_TRUE(s.tracked().empty());
  EXPECT_FALSE(tree.remove(7)->has_value());
}

TEST(BtreeMutator, RemovalFromUncommittedLeafWaitsForTheGuard) {
  Store s;
  PageNumber leaf = make_leaf(
      s, kU32Bytes, {{u32(1), filled(1000, 1)}, {u32(2), filled(1000, 2)}, {u32(3), filled(1000, 3)}});
  auto tree = s.tree<uint32_t, Bytes>(BtreeHeader{leaf, PENDING_CHECKSUM, 3});
  {
    auto removed = tree.remove(2);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    const RawGuard& guard = (*removed)->raw();
    ASSERT_TRUE(guard.removes_on_release());
    // Until the guard goes the entry is still in the leaf.
    const auto& held = std::get<PageMut>(guard.holder());
    EXPECT_EQ(LeafAccessor(held.memory(), 4, std::nullopt).num_pairs(), 3u);
    EXPECT_EQ(own((*removed)->bytes()), filled(1000, 2));
    EXPECT_EQ(tree.len(), 2u);
  }
  EXPECT_EQ(tree.get_root()->root, leaf);
  EXPECT_EQ(leaf_keys(s, leaf, kU32Bytes), (std::vector<ByteString>{u32(1), u32(3)}));
}

TEST(BtreeMutator, InsertInplaceOverwritesWithoutAllocating) {
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  for (uint32_t k = 0; k < 300; ++k) ASSERT_TRUE(tree.insert(k, filled(100, uint8_t(k))).has_value());
  ASSERT_GE(check_tree(*s.mem, tree.get_root(), kU32Bytes).height, 2u);
  auto header = *tree.finalize_dirty_checksums();
  auto pages = s.tracked();
  ASSERT_TRUE(tree.insert_inplace(150, filled(40, 9)).has_value());
  EXPECT_EQ(tree.get_root()->root, header->root);
  EXPECT_EQ(tree.get_root()->length, 300u);
  EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(s.tracked(), pages);
  EXPECT_EQ(own((*tree.get(150))->bytes()), filled(40, 9));
  EXPECT_EQ(own((*tree.get(151))->bytes()), filled(100, 151));
  auto again = *tree.finalize_dirty_checksums();
  EXPECT_TRUE(verify_tree(s.mem, again, kU32Bytes));
}

TEST(BtreeMutator, InsertReserveGivesZeroedWritableValue) {
  Store s;
  auto tree = s.tree<TransactionIdWithPagination, PageList>();
  TransactionIdWithPagination key{3, 0};
  {
    auto guard = tree.insert_reserve(key, 3202);
    ASSERT_TRUE(guard.has_value());
    ASSERT_EQ(guard->bytes().size(), 3202u);
    EXPECT_TRUE(std::all_of(guard->bytes().begin(), guard->bytes().end(), [](uint8_t b) { return b == 0; }));
    guard->bytes()[0] = 1;  // a count of one page number
    guard->bytes()[2] = 42;
  }
  EXPECT_EQ(tree.len(), 1u);
  auto list = (*tree.get(key))->value();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->pages.size(), 1u);
  EXPECT_EQ(list->pages[0], PageNumber::from_u64(42));
  ASSERT_TRUE(tree.insert_reserve(key, 16).has_value());
  EXPECT_EQ(tree.len(), 1u);
  EXPECT_THROW((void)tree.insert_reserve(key, 7), base::Panic);
}

// ------------------------------------------------------------------- faults

TEST(BtreeMutatorFaults, InPlaceInsertRespectsTheLeafEntryLimit) {
  // One large value puts 65,535 entries into a page of higher order with room
  // to spare; a 65,536th entry must not be squeezed in place (the count is
  // 16 bits) but the leaf rebuilt and split.
  Store s;
  Entries entries;
  entries.push_back({u32(0), filled(100000)});
  for (uint32_t k = 1; k < 65535; ++k) entries.push_back({u32(k), {}});
  PageNumber leaf = make_leaf(s, kU32Bytes, entries);
  PageImpl page = read(s, leaf);
  LeafAccessor accessor(page.memory(), 4, std::nullopt);
  ASSERT_EQ(accessor.num_pairs(), 65535u);
  ASSERT_GE(page.memory().size() - accessor.total_length(), 8u) << "room for one more in place";
  auto tree = s.tree<uint32_t, Bytes>(BtreeHeader{leaf, PENDING_CHECKSUM, 65535});
  ASSERT_TRUE(tree.insert(65535, ByteView()).has_value());
  TreeFacts facts = check_tree(*s.mem, tree.get_root(), kU32Bytes);
  EXPECT_EQ(facts.entries, 65536u);
  EXPECT_EQ(facts.height, 2u);
}

TEST(BtreeMutatorFaults, DamagedPagesAreCorruptedNotCrashes) {
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"unknown page type", 0, {9}},
      {"leaf without entries", 2, {0, 0}},
      {"end offset beyond the page", 4, {0xff, 0xff, 0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    auto tree = s.tree<uint32_t, Bytes>();
    for (uint32_t k = 0; k < 100; ++k) ASSERT_TRUE(tree.insert(k, filled(200)).has_value());
    auto header = *tree.finalize_dirty_checksums();
    s.commit(header);
    BranchView top = branch_of(s, header->root, kU32Bytes);
    PageNumber victim = top.children[1];
    uint64_t at = victim.address_range_start(4096, uint64_t(1) << 32, 0) + c.offset;
    ASSERT_TRUE(s.disk->write(at, c.bytes).has_value());
    s.reopen_with_tree(header, kU32Bytes);
    // Damage shows only below the root; reads and changes both report it.
    auto damaged = s.tree<uint32_t, Bytes>(header);
    uint32_t inside = *Value<uint32_t>::from_bytes(top.keys[0]) + 1;
    auto got = damaged.get(inside);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(StorageError::Kind::Corrupted)) << got.error().to_string();
    auto it = damaged.range(RangeBounds::all());
    ASSERT_TRUE(it.has_value());
    StorageResult<std::optional<EntryGuard>> e = std::optional<EntryGuard>();
    for (int i = 0; i < 200; ++i) {
      e = it->next();
      if (!e || !*e) break;
    }
    EXPECT_FALSE(e.has_value());
    auto changed = damaged.insert(inside, filled(5));
    ASSERT_FALSE(changed.has_value());
    EXPECT_TRUE(changed.error().is(StorageError::Kind::Corrupted));
    EXPECT_TRUE(damaged.change_failed());
  }
}

TEST(BtreeMutatorFaults, ChangeFailingAfterFreeingAPageNeverReachesACommit) {
  // Root branch over two committed leaves. The right leaf is first rewritten
  // in this transaction, then made under-full: the leaf step frees it at once
  // and the merge must read the (uncached) left leaf, which fails. The old
  // root now points at a freed page, so the tree must not be committed.
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  for (uint32_t k = 0; k < 8; ++k) ASSERT_TRUE(tree.insert(k, filled(600)).has_value());
  auto header = *tree.finalize_dirty_checksums();
  BranchView top = branch_of(s, header->root, kU32Bytes);
  ASSERT_EQ(top.children.size(), 2u);
  s.commit(header);
  s.reopen_with_tree(header, kU32Bytes);

  auto t = s.tree<uint32_t, Bytes>(header);
  std::vector<uint32_t> right;
  for (uint32_t k = 0; k < 8; ++k) {
    if (Value<uint32_t>::compare(u32(k), top.keys[0]) > 0) right.push_back(k);
  }
  ASSERT_GE(right.size(), 2u);
  // Shrink the right leaf's values so that one more removal makes it under-full.
  for (uint32_t k : right) ASSERT_TRUE(t.insert(k, filled(10)).has_value());
  s.disk->fail_on(MemoryDisk::Op::Read);
  auto failed = t.remove(right[0]);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(t.change_failed());
  auto finalized = t.finalize_dirty_checksums();
  ASSERT_FALSE(finalized.has_value()) << "a tree whose change failed must not be committed";
  EXPECT_FALSE(t.insert(99, filled(1)).has_value());
  s.disk->clear_failures();
}

}  // namespace
}  // namespace zelk::testing
