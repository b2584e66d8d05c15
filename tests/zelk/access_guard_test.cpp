// Access guards: values handed out without copying stay readable whatever
// happens to their page afterwards; the removal guard edits its leaf only
// when released.
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace zelk::testing {
namespace {

ByteString filled(size_t n, uint8_t b = 0xab) { return ByteString(n, b); }
ByteString own(ByteView v) { return ByteString(v.begin(), v.end()); }

TEST(AccessGuard, StaysValidAfterItsPageIsFreedAndReused) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed leaf" : "leaf of this transaction");
    Store s;
    auto tree = s.tree<uint32_t, Bytes>();
    ASSERT_TRUE(tree.insert(1, filled(100, 0x11)).has_value());
    ASSERT_TRUE(tree.insert(2, filled(100, 0x22)).has_value());
    PageNumber old_leaf = tree.get_root()->root;
    if (committed) s.commit(*tree.finalize_dirty_checksums());
    auto guard = *tree.get(1);
    ASSERT_TRUE(guard.has_value());
    // A value too large for the leaf: it is rebuilt and the old page goes.
    ASSERT_TRUE(tree.insert(2, filled(4000, 0x33)).has_value());
    if (committed) {
      s.commit(*tree.finalize_dirty_checksums());
      PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
      for (PageNumber p : s.freed->pages) s.mem->free(p, ignore);
      s.freed->pages.clear();
    }
    // Reuse the page number and overwrite it.
    // (The new root branch may already have taken the freed number.)
    bool reused = tree.get_root()->root == old_leaf;
    std::vector<PageMut> taken;
    for (int i = 0; i < 300 && !reused; ++i) {
      std::lock_guard lock(s.tracker->mutex);
      auto page = s.mem->allocate(4096, s.tracker->policy);
      ASSERT_TRUE(page.has_value());
      if (page->get_page_number() == old_leaf) {
        std::ranges::fill(page->memory_mut(), 0xee);
        reused = true;
      }
      taken.push_back(std::move(*page));
    }
    ASSERT_TRUE(reused);
    EXPECT_EQ(own(guard->bytes()), filled(100, 0x11));
    EXPECT_EQ(own(*guard->value()), filled(100, 0x11));
  }
}

TEST(AccessGuard, PreviousValueSurvivesTheRebuild) {
  Store s;
  auto tree = s.tree<Text, Bytes>();
  ASSERT_TRUE(tree.insert("k", filled(10, 1)).has_value());
  auto previous = tree.insert("k", filled(5000, 2));  // no room in place: rebuilt
  ASSERT_TRUE(previous.has_value() && previous->has_value());
  EXPECT_EQ(own((*previous)->bytes()), filled(10, 1));
  auto in_place = tree.insert("k", filled(3000, 3));  // fits: edited in place, owned copy
  ASSERT_TRUE(in_place.has_value() && in_place->has_value());
  EXPECT_TRUE(std::holds_alternative<ByteString>((*in_place)->raw().holder()));
  EXPECT_EQ(own((*in_place)->bytes()), filled(5000, 2));
}

TEST(AccessGuard, OutlivesTheViewThatMadeIt) {
  Store s;
  auto tree = s.tree<Text, uint64_t>();
  ASSERT_TRUE(tree.insert("ab", 1).has_value());
  ASSERT_TRUE(tree.insert("c", 2).has_value());
  std::optional<AccessGuard<uint64_t>> kept;
  {
    auto view = tree.read_tree();
    ASSERT_TRUE(view.has_value());
    kept = std::move(**view->get("c"));
  }
  EXPECT_EQ(*kept->value(), 2u);
}

TEST(AccessGuard, UnitValueHasLengthZero) {
  Store s;
  auto tree = s.tree<uint64_t, Unit>();
  ASSERT_TRUE(tree.insert(5, Unit{}).has_value());
  auto got = tree.get(5);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->bytes().size(), 0u);
  EXPECT_TRUE((*got)->value().has_value());
}

}  // namespace
}  // namespace zelk::testing
