/*
 * Checks page checksums at three levels: the raw 128-bit hash and its stored form, the checksum of
 * a single leaf or branch page, and verification of a whole tree. The single-page tests use
 * hand-written byte buffers, while the tree tests build a real two-level tree through the leaf and
 * branch builders. That tree is then damaged in place, so each later step in a test sees the
 * damage left by earlier ones unless it was undone.
 */
#include "zelk/tree_store/checksum.h"

#include <gtest/gtest.h>

#include <map>

#include "zelk/tree_store/branch.h"
#include "fake_allocator.h"

namespace zelk {
namespace {

using test_support::FakeAllocator;

TEST(PageChecksum, XxhOfAbcLowHalfFirst) {
  Checksum c = hash128(as_byte_view("abc"));
  EXPECT_EQ(uint64_t(c >> 64), 0x06b05ab6733a6185ull);
  EXPECT_EQ(uint64_t(c), 0x78af5f94892f3950ull);
  uint8_t stored[16];
  store_checksum(stored, c);
  EXPECT_EQ(stored[0], 0x50);  // low 64 bits first, little-endian
  EXPECT_EQ(load_checksum(stored), c);
}

// Builds a zeroed leaf image with the pair count at byte 2 and the given 32-bit values at the
// given positions. Only the fields a case needs are set, and size must cover every position
// written.
std::vector<uint8_t> leaf_bytes(uint16_t n, std::initializer_list<std::pair<size_t, uint32_t>> u32s,
                                size_t size = 64) {
  std::vector<uint8_t> page(size, 0);
  page[0] = LEAF;
  base::store_u16(page.data() + 2, n);
  for (auto [pos, v] : u32s) base::store_u32(page.data() + pos, v);
  return page;
}

TEST(PageChecksum, CorruptionTexts) {
  PageNumber p(2, 5, 1);
  struct Case {
    StorageResult<Checksum> result;
    std::string text;
  };
  auto no_pairs = leaf_bytes(0, {});
  auto far_end = leaf_bytes(1, {{4, 200}});  // variable values, value_end[0] = 200
  // With both widths variable, each pair has a 4-byte key end, so the one for pair 19 starts at 4
  // + 19 * 4 = 80, outside the 40-byte page.
  auto cut = leaf_bytes(20, {}, 40);          // the end offset lies past the page
  std::vector<uint8_t> branch(64, 0);
  branch[0] = BRANCH;
  // One key means two children, whose checksums and page numbers put the key data at byte 56. With
  // 40-byte keys the end is 56 + 40 = 96, past the 64 bytes.
  auto branch_far = branch;
  base::store_u16(branch_far.data() + 2, 1);
  // Here the key width is variable, so the end offset itself must be read from byte 56, which a
  // 40-byte page does not have.
  auto branch_cut = std::vector<uint8_t>(40, 0);
  branch_cut[0] = BRANCH;
  base::store_u16(branch_cut.data() + 2, 1);
  std::vector<Case> cases = {
      {leaf_checksum(no_pairs, p, 8, std::nullopt),
       "DB corrupted: Leaf page r2.5/1 corrupted. Number of pairs is zero"},
      {leaf_checksum(far_end, p, 8, std::nullopt),
       "DB corrupted: Leaf page r2.5/1 corrupted. Last offset 200 beyond end of data 64"},
      {leaf_checksum(cut, p, std::nullopt, std::nullopt),
       "DB corrupted: Leaf page r2.5/1 corrupted. Couldn't find offset for pair 19"},
      {branch_checksum(branch, p, 8),
       "DB corrupted: Branch page r2.5/1 corrupted. Number of keys is zero"},
      {branch_checksum(branch_far, p, 40),
       "DB corrupted: Branch page r2.5/1 corrupted. Last offset 96 beyond end of data 64"},
      {branch_checksum(branch_cut, p, std::nullopt),
       "DB corrupted: Branch page r2.5/1 corrupted. Can't find offset for key 0"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.text;
    EXPECT_EQ(c.result.error().to_string(), c.text);
  }
}

// A small tree in memory: one branch over three leaves (u64 keys, u64 values).
struct Tree {
  std::shared_ptr<FakeAllocator> mem = std::make_shared<FakeAllocator>();
  std::shared_ptr<SharedPageTracker> tracker = std::make_shared<SharedPageTracker>();
  std::vector<PageNumber> leaves;
  BtreeHeader header;
  int reads = 0;

  // The tree is built bottom-up because each parent stores its children's checksums: leaves first,
  // then the branch, then the header over the branch. Leaf l holds keys 3l to 3l + 2, and the
  // separators 2 and 5 are the largest keys of the child to their left.
  Tree() {
    std::vector<Checksum> sums;
    std::vector<ByteString> keys, values;
    for (uint64_t k = 0; k < 9; ++k) {
      keys.push_back(Value<uint64_t>::as_bytes(k));
      values.push_back(Value<uint64_t>::as_bytes(k * k));
    }
    for (int l = 0; l < 3; ++l) {
      LeafBuilder b(mem, tracker, 3, 8, 8);
      for (int i = 0; i < 3; ++i) b.push(keys[3 * l + i], values[3 * l + i]);
      PageMut page = *b.build();
      leaves.push_back(page.get_page_number());
      sums.push_back(*leaf_checksum(page.memory(), page.get_page_number(), 8, 8));
    }
    BranchBuilder b(mem, tracker, 3, 8);
    b.push_child(leaves[0], sums[0]);
    b.push_key(keys[2]);
    b.push_child(leaves[1], sums[1]);
    b.push_key(keys[5]);
    b.push_child(leaves[2], sums[2]);
    PageMut root = *b.build();
    header = {root.get_page_number(), *branch_checksum(root.memory(), root.get_page_number(), 8),
              9};
  }
  // The returned reader captures this, so the Tree must outlive it and stay in place. It counts
  // each call in reads.
  PageReader reader() {
    return [this](PageNumber n) -> StorageResult<PageImpl> {
      ++reads;
      return PageImpl(n, mem->page(n));
    };
  }
  RawBtree raw() { return RawBtree{header, 8, 8, reader()}; }
};

TEST(TreeVerification, WholeTreeVerifiesAndAnyUsedByteBreaksIt) {
  Tree t;
  EXPECT_TRUE(*t.raw().verify_checksum());
  RawBtree empty{std::nullopt, 8, 8, t.reader()};
  EXPECT_TRUE(*empty.verify_checksum());

  // A byte of the unused tail of a leaf does not count.
  (*t.mem->page(t.leaves[1]))[4000] ^= 1;
  // Three 8-byte keys and values after a 4-byte header end at byte 52, so byte 4000 is outside the
  // hashed range.
  EXPECT_TRUE(*t.raw().verify_checksum());
  // A used byte of leaf 0 does; verification stops without reading leaves 1, 2.
  (*t.mem->page(t.leaves[0]))[10] ^= 1;
  t.reads = 0;
  EXPECT_FALSE(*t.raw().verify_checksum());
  // The two reads are the root and leaf 0.
  EXPECT_EQ(t.reads, 2);
  (*t.mem->page(t.leaves[0]))[10] ^= 1;
  // A zero count reads as a mismatch, not an error.
  base::store_u16(t.mem->page(t.leaves[2])->data() + 2, 0);
  EXPECT_FALSE(*t.raw().verify_checksum());
}

TEST(TreeVerification, ReadErrorIsReturned) {
  Tree t;
  // The reader fails on its first call, so the error must come back as an error and not as a false
  // result.
  RawBtree raw{t.header, 8, 8, [](PageNumber) -> StorageResult<PageImpl> {
                 return base::fail(StorageError::previous_io());
               }};
  auto r = raw.verify_checksum();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::PreviousIo);
}

TEST(PageWalk, PreOrderPathsAndErrors) {
  Tree t;
  UntypedBtree walk{t.header, 8, 8, t.reader()};
  std::vector<std::vector<PageNumber>> paths;
  ASSERT_TRUE(walk.visit_all_pages([&](const std::vector<PageNumber>& path) -> StorageResult<void> {
                    paths.push_back(path);
                    return {};
                  }).has_value());
  PageNumber root = t.header.root;
  std::vector<std::vector<PageNumber>> expected = {
      {root}, {root, t.leaves[0]}, {root, t.leaves[1]}, {root, t.leaves[2]}};
  EXPECT_EQ(paths, expected);

  UntypedBtree empty{std::nullopt, 8, 8, t.reader()};
  int visits = 0;
  ASSERT_TRUE(empty.visit_all_pages([&](const auto&) -> StorageResult<void> {
                     ++visits;
                     return {};
                   }).has_value());
  EXPECT_EQ(visits, 0);

  auto stop = walk.visit_all_pages([&](const std::vector<PageNumber>& path) -> StorageResult<void> {
    // A path of length 2 is a leaf, so the root visit passes and the first leaf stops the walk.
    if (path.size() == 2) return base::fail(StorageError::corrupted("stop"));
    return {};
  });
  EXPECT_EQ(stop.error().message(), "stop");

  (*t.mem->page(t.leaves[1]))[0] = 9;  // not a tree page
  // The callback always succeeds, so the error can only come from the walk itself when it meets
  // the unknown type byte.
  auto bad = walk.visit_all_pages([](const auto&) -> StorageResult<void> { return {}; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StorageError::Kind::Corrupted);
}

}  // namespace
}  // namespace zelk
