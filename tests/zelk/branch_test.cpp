/*
 * Tests the pages that hold the inner nodes of a tree: building them from alternating children and
 * keys, splitting them, choosing a child for a key and editing them in place. A branch of n keys
 * has n + 1 children, each with a 16-byte checksum and an 8-byte page number, so every builder
 * here starts and ends with a child. Layouts are checked at byte offsets, and in-place edits
 * against the bytes from before or a fresh rebuild.
 */
#include "zelk/tree_store/branch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_allocator.h"

namespace zelk {
namespace {

using test_support::FakeAllocator;

struct Builder {
  std::shared_ptr<FakeAllocator> mem = std::make_shared<FakeAllocator>();
  std::shared_ptr<SharedPageTracker> tracker = std::make_shared<SharedPageTracker>();
  // The 8 does not cap the number of children: the full branch at the end is built with 128.
  BranchBuilder make(Width kw) { return BranchBuilder(mem, tracker, 8, kw); }
};

// Made-up page numbers that differ by index; no page is allocated for them.
PageNumber child(uint32_t i) { return PageNumber(1, i, 0); }

// With one key the header takes 8 bytes, the two checksums run from 8 to 40, the two page numbers
// from 40 to 56, and the key fills 56 to 64. Keys of fixed width need no table of end offsets.
TEST(BranchPage, OneU64KeyExactLayout) {
  Builder b;
  auto builder = b.make(8);
  auto key = Value<uint64_t>::as_bytes(50);
  builder.push_child(child(1), 0x1111);
  builder.push_key(key);
  builder.push_child(child(2), (Checksum(7) << 64) | 0x2222);
  auto page = builder.build();
  ASSERT_TRUE(page.has_value());
  ByteView p = page->memory();
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(base::load_u16(p.data() + 2), 1);
  EXPECT_EQ(load_checksum(p.data() + 8), Checksum(0x1111));
  EXPECT_EQ(base::load_u64(p.data() + 24), 0x2222u);  // low half first
  EXPECT_EQ(base::load_u64(p.data() + 32), 7u);
  EXPECT_EQ(base::load_u64(p.data() + 40), child(1).to_u64());
  EXPECT_EQ(base::load_u64(p.data() + 48), child(2).to_u64());
  EXPECT_EQ(base::load_u64(p.data() + 56), 50u);

  BranchAccessor branch(p, 8);
  EXPECT_EQ(*branch.total_length(), 64u);
  EXPECT_EQ(*branch.child_page(1), child(2));
  // One key means two children, so child 2 and key 1 are just past the end and come back empty.
  EXPECT_FALSE(branch.child_page(2).has_value());
  EXPECT_FALSE(branch.key(1).has_value());
  auto cmp = &Value<uint64_t>::compare;
  EXPECT_EQ(branch.child_for_key(key, cmp).first, 0u);  // equal goes left
  EXPECT_EQ(branch.child_for_key(Value<uint64_t>::as_bytes(1), cmp).first, 0u);
  EXPECT_EQ(branch.child_for_key(Value<uint64_t>::as_bytes(51), cmp).first, 1u);
}

TEST(BranchPage, VariableKeysAndChildChoice) {
  Builder b;
  auto builder = b.make(std::nullopt);
  std::vector<std::string> keys = {"b", "dd", "fff"};
  builder.push_child(child(0), 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    builder.push_key(as_byte_view(keys[i]));
    builder.push_child(child(uint32_t(i + 1)), 0);
  }
  auto page = *builder.build();
  BranchAccessor branch(page.memory(), std::nullopt);
  // An 8-byte header, 24 bytes for each of four children, a 4-byte end offset for each of three
  // keys, and 1 + 2 + 3 key bytes: 8 + 96 + 12 + 6 = 122.
  EXPECT_EQ(*branch.total_length(), 32 + 28 * 3 + 6u);
  EXPECT_TRUE(check_branch(page.memory(), page.get_page_number(), std::nullopt,
                           &Value<Text>::valid, &Value<Text>::compare)
                  .has_value());
  struct Case { std::string q; size_t child; };
  // The child chosen is the one before the first key not less than the query: "c" lies between "b"
  // and "dd" and goes to child 1, while "zz" is past the last key and goes to child 3.
  for (auto c : std::vector<Case>{{"a", 0}, {"b", 0}, {"c", 1}, {"dd", 1}, {"e", 2}, {"zz", 3}})
    EXPECT_EQ(branch.child_for_key(as_byte_view(c.q), &Value<Text>::compare).first, c.child) << c.q;
}

// The middle key moves up and stays in neither half. With four keys the first page keeps 10 and
// 20, the middle is 30, and the second keeps 40 with children 3 and 4, whose checksums are 103 and
// 104.
TEST(BranchBuilder, SplitByKeyCount) {
  struct Case { size_t keys, first_keys, second_keys; };
  for (auto c : std::vector<Case>{{3, 1, 1}, {4, 2, 1}, {7, 3, 3}}) {
    Builder b;
    auto builder = b.make(8);
    std::vector<ByteString> keys;
    for (size_t i = 0; i < c.keys; ++i) keys.push_back(Value<uint64_t>::as_bytes(10 * (i + 1)));
    builder.push_child(child(0), 100);
    for (size_t i = 0; i < c.keys; ++i) {
      builder.push_key(keys[i]);
      builder.push_child(child(uint32_t(i + 1)), 100 + i + 1);
    }
    auto split = builder.build_split();
    ASSERT_TRUE(split.has_value());
    auto& [first, middle, second] = *split;
    BranchAccessor a(first, 8), z(second, 8);
    EXPECT_EQ(a.num_keys(), c.first_keys);
    EXPECT_EQ(z.num_keys(), c.second_keys);
    EXPECT_EQ(*Value<uint64_t>::from_bytes(middle), 10 * (c.first_keys + 1));
    EXPECT_EQ(*z.child_page(0), child(uint32_t(c.first_keys + 1)));
    EXPECT_EQ(*z.child_checksum(0), Checksum(100 + c.first_keys + 1));
  }
}

TEST(BranchBuilder, TwoHugeKeysNeverSplitAndPartsRoundTrip) {
  Builder b;
  auto builder = b.make(std::nullopt);
  std::vector<uint8_t> k1(3000, 'a'), k2(3000, 'b');
  builder.push_child(child(0), 1);
  builder.push_key(k1);
  builder.push_child(child(1), 2);
  builder.push_key(k2);
  builder.push_child(child(2), 3);
  // Two keys cannot be split, since one would move up and leave a half without any. The branch
  // needs 32 + 2 * 28 + 6000 = 6088 bytes, so it gets a page of order 1 instead.
  EXPECT_FALSE(builder.should_split());
  auto page = builder.build();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->get_page_number().page_order(), 1);

  BranchAccessor read(*page, std::nullopt);
  auto again = b.make(std::nullopt);
  again.push_all(read);
  auto [children, keys] = again.into_parts();
  EXPECT_EQ(children.size(), 3u);
  EXPECT_EQ(children[2].second, Checksum(3));
  EXPECT_EQ(keys[1], ByteString(k2.begin(), k2.end()));
}

TEST(BranchMutator, WriteChildPageChangesExactly24Bytes) {
  Builder b;
  auto builder = b.make(8);
  auto k = Value<uint64_t>::as_bytes(5), k2 = Value<uint64_t>::as_bytes(9);
  builder.push_child(child(0), 1);
  builder.push_key(k);
  builder.push_child(child(1), 2);
  builder.push_key(k2);
  builder.push_child(child(2), 3);
  PageMut page = *builder.build();
  // A copy, because the mutator writes into the very memory that is compared.
  std::vector<uint8_t> before(page.memory().begin(), page.memory().end());
  BranchMutator(page.memory_mut()).write_child_page(1, child(77), ~Checksum(0));
  // Only child 1's checksum (bytes 24..39) and page number (bytes 64..71
  // with three children) may differ.
  for (size_t i = 0; i < before.size(); ++i) {
    bool inside = (i >= 24 && i < 40) || (i >= 8 + 48 + 8 && i < 8 + 48 + 16);
    if (!inside) {
      EXPECT_EQ(before[i], page.memory()[i]) << i;
    }
  }
  BranchAccessor branch(page, 8);
  EXPECT_EQ(*branch.child_page(1), child(77));
  EXPECT_EQ(*branch.child_checksum(1), ~Checksum(0));
}

// A split child taken in place gives the used bytes a rebuild of the same
// children and keys writes, at every position, for fixed and variable keys.
TEST(BranchMutator, InsertChildMatchesRebuild) {
  // A split replaces child i by two children with the separator between them. For i = 1 in the
  // first case the children become 0, 50, 51, 2, 3, and the separator stands between keys 10 and
  // 20.
  struct Case {
    Width width;
    std::vector<ByteString> keys;  // ascending, the separator goes between
  };
  auto text = [](const char* s) { return ByteString(s, s + std::strlen(s)); };
  std::vector<Case> cases = {
      {8, {Value<uint64_t>::as_bytes(10), Value<uint64_t>::as_bytes(20),
           Value<uint64_t>::as_bytes(30)}},
      {std::nullopt, {text("b"), text("dddd"), text("ff"), text("zzzzzzz")}},
  };
  for (const Case& c : cases) {
    const size_t n = c.keys.size();
    // Runs up to n inclusive, since n keys have n + 1 children; the last round has no key to the
    // right of the separator.
    for (size_t i = 0; i <= n; ++i) {
      SCOPED_TRACE("width " + std::to_string(c.width.value_or(0)) + " child " + std::to_string(i));
      // The separator sorts between keys i - 1 and i.
      ByteString sep = i == 0 ? ByteString(c.keys[0].size(), 0) : c.keys[i - 1];
      if (i > 0) sep.back() += 1;
      if (!c.width && i == 0) sep = text("a");
      Builder b;
      auto before = b.make(c.width);
      before.push_child(child(0), 1000);
      for (size_t k = 0; k < n; ++k) {
        before.push_key(c.keys[k]);
        before.push_child(child(uint32_t(k + 1)), 1000 + k + 1);
      }
      PageMut page = *before.build();
      // insert_child works inside the existing page, so the room has to be checked first.
      ASSERT_TRUE(BranchMutator::sufficient_insert_inplace_space(page.memory(), c.width, sep.size()));
      BranchMutator(page.memory_mut())
          .insert_child(i, c.width, child(50), 50, sep, child(51), 51);

      auto after = b.make(c.width);
      for (size_t k = 0; k <= n; ++k) {
        if (k == i) {
          after.push_child(child(50), 50);
          after.push_key(sep);
          after.push_child(child(51), 51);
        } else {
          after.push_child(child(uint32_t(k)), 1000 + k);
        }
        // Key k follows child k, or the new pair that took its place; the last child has no key
        // after it.
        if (k < n) after.push_key(c.keys[k]);
      }
      PageMut expected = *after.build();
      // Only the used bytes are compared; what lies behind them in either page is not part of the
      // branch.
      size_t used = *BranchAccessor(expected, c.width).total_length();
      ASSERT_EQ(*BranchAccessor(page, c.width).total_length(), used);
      EXPECT_TRUE(std::equal(expected.memory().begin(), expected.memory().begin() + ptrdiff_t(used),
                             page.memory().begin()));
    }
  }
  // A full branch has no room.
  Builder b;
  auto full = b.make(8);
  full.push_child(child(0), 0);
  std::vector<ByteString> keys;
  for (uint64_t k = 0; k < 127; ++k) keys.push_back(Value<uint64_t>::as_bytes(k));
  for (uint64_t k = 0; k < 127; ++k) {
    full.push_key(keys[k]);
    full.push_child(child(uint32_t(k + 1)), 0);
  }
  // 8 + 128 * 24 + 127 * 8 = 4096, exactly one page. One more child and key would take another 32
  // bytes, so the in-place check must refuse.
  ASSERT_EQ(branch_required_bytes(127, 8, 127 * 8), 4096u);
  PageMut page = *full.build();
  ASSERT_EQ(page.memory().size(), 4096u);
  EXPECT_FALSE(BranchMutator::sufficient_insert_inplace_space(page.memory(), 8, 8));
}

}  // namespace
}  // namespace zelk
