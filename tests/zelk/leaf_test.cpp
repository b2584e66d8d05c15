/*
 * Pins the byte format of a leaf page and the ways of writing one. Entries pushed into a
 * LeafBuilder become one page or a split pair, a RawLeafBuilder fills a given buffer, and a
 * LeafMutator edits a finished page in place; a LeafAccessor then reads the result back. Key and
 * value widths are given from outside on each access, so a page has to be read with the widths it
 * was written with. The mutator tests take a fresh build of the same entries as the truth and
 * compare the used bytes.
 */
#include "zelk/tree_store/leaf.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/panic.h"
#include "fake_allocator.h"

namespace zelk {
namespace {

using test_support::FakeAllocator;

ByteView text(std::string_view s) { return as_byte_view(s); }

// Gives a test its own allocator and page tracker, shared with the LeafBuilders it makes. The
// policy is switched to tracking before first use, so a test can ask afterwards which pages a
// build allocated.
struct Builder {
  std::shared_ptr<FakeAllocator> mem = std::make_shared<FakeAllocator>();
  std::shared_ptr<SharedPageTracker> tracker = [] {
    auto t = std::make_shared<SharedPageTracker>();
    t->policy = PageTrackerPolicy::track();
    return t;
  }();
  LeafBuilder make(Width kw, Width vw) { return LeafBuilder(mem, tracker, 4, kw, vw); }
};

TEST(LeafPage, TextKeysU64ValuesExactBytes) {
  Builder b;
  auto builder = b.make(std::nullopt, 8);
  auto one = Value<uint64_t>::as_bytes(1), two = Value<uint64_t>::as_bytes(2);
  builder.push(text("ab"), one);
  builder.push(text("c"), two);
  auto page = builder.build();
  ASSERT_TRUE(page.has_value());
  ByteView bytes = page->memory();
  // The stored key ends count from the start of the page. A 4-byte header and two 4-byte key ends
  // put the first key at 12, so "ab" ends at 14 and "c" at 15. The values are fixed at 8 bytes and
  // need no end offsets; they fill 15 to 31.
  const std::vector<uint8_t> expected = {1, 0, 2, 0, 14, 0, 0, 0, 15, 0, 0, 0, 'a', 'b', 'c',
                                         1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  // Only the 31 used bytes are compared, as the page itself is larger.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 31), expected);
  LeafAccessor leaf(bytes, std::nullopt, 8);
  EXPECT_EQ(leaf.num_pairs(), 2u);
  EXPECT_EQ(leaf.offset_of_first_value(), 15u);
  EXPECT_EQ(leaf.total_length(), 31u);
  EXPECT_EQ(as_text(leaf.key_unchecked(0)), "ab");
  EXPECT_EQ(*Value<uint64_t>::from_bytes(leaf.entry(1)->second), 2u);
  EXPECT_TRUE(b.tracker->policy.tracked()->contains(page->get_page_number()));
  EXPECT_TRUE(check_leaf(bytes, page->get_page_number(), std::nullopt, 8, &Value<Text>::valid,
                         &Value<uint64_t>::valid, &Value<Text>::compare)
                  .has_value());
}

TEST(LeafPage, WidthCombinations) {
  struct Case {
    Width kw, vw;
    size_t expected_first_value;  // E for the two entries below
  };
  // Entries: key "kk" (2 bytes), value "vvv" (3 bytes); fixed widths match.
  std::vector<Case> cases = {
      {2, 3, 4 + 2 * 2},
      {std::nullopt, 3, 4 + 8 + 4},
      {2, std::nullopt, 4 + 8 + 4},
      {std::nullopt, std::nullopt, 4 + 16 + 4},
  };
  for (const auto& c : cases) {
    Builder b;
    auto builder = b.make(c.kw, c.vw);
    builder.push(text("ka"), text("va1"));
    builder.push(text("kb"), text("vb2"));
    auto page = builder.build();
    ASSERT_TRUE(page.has_value());
    LeafAccessor leaf(page->memory(), c.kw, c.vw);
    EXPECT_EQ(leaf.offset_of_first_value(), c.expected_first_value);
    // The index one past the last entry is valid for an offset and gives the end of the leaf. One
    // further gives nothing, and entry() and value_range() already refuse index 2.
    EXPECT_EQ(*leaf.offset_of_value(2), leaf.total_length());
    EXPECT_FALSE(leaf.offset_of_value(3).has_value());
    EXPECT_FALSE(leaf.entry(2).has_value());
    EXPECT_FALSE(leaf.value_range(2).has_value());
    size_t arrays = (c.kw ? 0 : 8) + (c.vw ? 0 : 8);
    // The length of the pairs counts key and value bytes alone, here 4 + 6 = 10. The header and
    // the offset arrays have to be added to get the whole leaf: 10 + 4 + 16 = 30 when both sides
    // are variable.
    EXPECT_EQ(leaf.length_of_pairs(0, 2) + 4 + arrays, leaf.total_length());
    EXPECT_EQ(leaf.length_of_keys(0, 2), 4u);
    EXPECT_EQ(as_text(leaf.entry(1)->second), "vb2");
  }
}

TEST(LeafPage, UnitValuesHaveNoValueBytes) {
  Builder b;
  auto builder = b.make(8, 0);
  auto k3 = Value<uint64_t>::as_bytes(3), k9 = Value<uint64_t>::as_bytes(9);
  builder.push(k3, {});
  builder.push(k9, {});
  auto page = builder.build();
  LeafAccessor leaf(page->memory(), 8, 0);
  // Two 8-byte keys behind the 4-byte header end at 20, which is both where the values start and
  // where the leaf ends. A value's range is therefore present but empty.
  EXPECT_EQ(leaf.offset_of_first_value(), 20u);
  EXPECT_EQ(leaf.total_length(), 20u);
  EXPECT_EQ(*leaf.value_range(1), std::make_pair(size_t(20), size_t(20)));
}

// The bulk merge's writer of fixed-width leaves with zero-width values (a
// multimap's value sub-trees): an empty value views no memory at all, and
// copying it must not hand memcpy a null source (run under
// UndefinedBehaviorSanitizer, scripts/test.sh --sanitize, that is a fault).
TEST(LeafPage, FixedWidthWriterTakesValuesThatViewNoMemory) {
  // The buffer starts out filled with a nonzero byte, so the checks below can't pass on bytes that
  // merely happened to be zero.
  std::vector<uint8_t> page(4096, 0xee);
  const auto k3 = Value<uint64_t>::as_bytes(3), k9 = Value<uint64_t>::as_bytes(9);
  // The last argument matches the key bytes of both entries, 2 * 8 = 16.
  RawLeafBuilder raw(page, 2, 8, 0, 16);
  raw.append_fixed(k3, ByteView());
  raw.append_fixed(k9, ByteView());
  raw.finish();
  LeafAccessor leaf(page, 8, 0);
  ASSERT_EQ(leaf.num_pairs(), 2u);
  EXPECT_EQ(leaf.total_length(), 20u);
  EXPECT_EQ(*Value<uint64_t>::from_bytes(leaf.key_unchecked(1)), 9u);
  EXPECT_TRUE(leaf.entry(1)->second.empty());
}

TEST(LeafPage, SearchKey) {
  Builder b;
  auto builder = b.make(8, 0);
  std::vector<ByteString> keys;
  for (uint64_t k : {10, 20, 30}) keys.push_back(Value<uint64_t>::as_bytes(k));
  for (const auto& k : keys) builder.push(k, {});
  auto page = builder.build();
  LeafAccessor leaf(page->memory(), 8, 0);
  auto cmp = &Value<uint64_t>::compare;
  struct Case { uint64_t q; size_t index; bool found; };
  // On a miss the index is the place where the key would have to be inserted to keep the order: 25
  // goes before 30 at index 2, and 99 goes behind the last entry at index 3.
  for (auto c : std::vector<Case>{{5, 0, false}, {10, 0, true}, {25, 2, false}, {30, 2, true},
                                  {99, 3, false}}) {
    auto r = leaf.search_key(Value<uint64_t>::as_bytes(c.q), cmp);
    EXPECT_EQ(r, std::make_pair(c.index, c.found)) << c.q;
  }
}

TEST(LeafPage, HugeSingleEntryTakesHigherOrderPage) {
  Builder b;
  auto builder = b.make(std::nullopt, std::nullopt);
  std::vector<uint8_t> big(10000, 0x33);
  builder.push(text("k"), big);
  // A single entry can't be divided between two leaves, so the builder asks for a larger page
  // instead. The entry needs 4 + 8 + 1 + 10000 = 10013 bytes, too many for order 1 with 8192 and
  // within the 16384 of order 2.
  EXPECT_FALSE(builder.should_split());
  auto page = builder.build();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->get_page_number().page_order(), 2);
  LeafAccessor leaf(page->memory(), std::nullopt, std::nullopt);
  EXPECT_GT(leaf.total_length(), 4096u);
  EXPECT_EQ(leaf.entry(0)->second.size(), 10000u);
}

// Splits by bytes: the first page takes the shortest prefix holding half.
TEST(LeafBuilder, SplitPoints) {
  struct Case {
    std::vector<size_t> sizes;  // value sizes (keys are 1 byte)
    size_t first_count;
  };
  // Each entry counts its value plus 1 key byte. Three values of 1499 make 4500 bytes, half is
  // 2250, and the first entry's 1500 fall short, so two go left. In the last case three entries of
  // 1000 reach exactly half of 6000, which is enough.
  std::vector<Case> cases = {
      {{3000, 3000}, 1},
      {{1499, 1499, 1499, 1499}, 2},
      {{1499, 1499, 1499}, 2},
      {{999, 999, 999, 2999}, 3},
  };
  for (const auto& c : cases) {
    Builder b;
    auto builder = b.make(std::nullopt, std::nullopt);
    std::vector<std::vector<uint8_t>> values;
    std::vector<std::string> keys;
    // Both vectors are filled before the first push, because push is handed views into them and a
    // growing vector of short strings moves their characters.
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      values.emplace_back(c.sizes[i], uint8_t(i));
      keys.push_back(std::string(1, char('a' + i)));
    }
    for (size_t i = 0; i < c.sizes.size(); ++i) builder.push(text(keys[i]), values[i]);
    ASSERT_TRUE(builder.should_split());
    auto split = builder.build_split();
    ASSERT_TRUE(split.has_value());
    auto& [first, sep, second] = *split;
    LeafAccessor a(first.memory(), std::nullopt, std::nullopt);
    LeafAccessor z(second.memory(), std::nullopt, std::nullopt);
    EXPECT_EQ(a.num_pairs(), c.first_count);
    EXPECT_EQ(a.num_pairs() + z.num_pairs(), c.sizes.size());
    // The separator is the last key of the first page, so it is an inclusive upper bound for that
    // page.
    EXPECT_EQ(as_text(sep), keys[c.first_count - 1]);
    EXPECT_EQ(b.tracker->policy.tracked()->size(), 2u);
  }
}

TEST(LeafBuilder, AllocationFailureIsReturned) {
  Builder b;
  auto builder = b.make(std::nullopt, std::nullopt);
  builder.push(text("a"), text("b"));
  // The failure is armed just before build(), which hands it back as an error value and doesn't
  // throw.
  b.mem->fail_next();
  auto r = builder.build();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
}

// Copies the part of the page that its entries occupy. Bytes behind total_length() are left out
// because an edit that shrinks the leaf may leave old data there. The result is a copy, so it can
// outlive the page.
std::vector<uint8_t> used_bytes(ByteView page, Width kw, Width vw) {
  LeafAccessor leaf(page, kw, vw);
  return {page.begin(), page.begin() + leaf.total_length()};
}

// In-place edits give exactly the bytes a rebuild of the same entries gives.
TEST(LeafMutator, EditsMatchRebuild) {
  for (Width kw : {Width{}, Width{2}}) {
    for (Width vw : {Width{}, Width{3}}) {
      // Keys of 2 bytes and values of 3 suit the fixed widths too, so one list serves the four
      // width combinations.
      std::vector<std::pair<std::string, std::string>> entries = {
          {"bb", "v01"}, {"dd", "v02"}, {"ff", "v03"}};
      auto build = [&](const std::vector<std::pair<std::string, std::string>>& e) {
        Builder b;
        auto builder = b.make(kw, vw);
        for (auto& [k, v] : e) builder.push(text(k), text(v));
        auto page = *builder.build();
        return used_bytes(page.memory(), kw, vw);
      };
      for (size_t pos : {size_t(0), size_t(1), size_t(3)}) {
        Builder b;
        auto builder = b.make(kw, vw);
        for (auto& [k, v] : entries) builder.push(text(k), text(v));
        PageMut page = *builder.build();
        // Derives a key that sorts exactly at pos among bb, dd and ff: position 0 gives "aa", 1
        // gives "cc" and 3 gives "gg", which covers the front, the middle and the end.
        std::string key = std::string(1, char('a' + 2 * pos)) + char('a' + 2 * pos);
        auto before = used_bytes(page.memory(), kw, vw);
        LeafMutator(page.memory_mut(), kw, vw).insert(pos, text(key), text("new"));
        auto expected_entries = entries;
        expected_entries.insert(expected_entries.begin() + pos, {key, "new"});
        EXPECT_EQ(used_bytes(page.memory(), kw, vw), build(expected_entries));
        // Removing the entry just inserted has to restore the earlier bytes exactly, offsets
        // included.
        LeafMutator(page.memory_mut(), kw, vw).remove(pos);
        EXPECT_EQ(used_bytes(page.memory(), kw, vw), before);
      }
      Builder b;
      auto builder = b.make(kw, vw);
      for (auto& [k, v] : entries) builder.push(text(k), text(v));
      PageMut page = *builder.build();
      LeafMutator(page.memory_mut(), kw, vw).replace(1, text("xyz"));
      auto replaced = entries;
      replaced[1].second = "xyz";
      EXPECT_EQ(used_bytes(page.memory(), kw, vw), build(replaced));
    }
  }
}

// Random in-place edits against a plain model, compared with a rebuild of
// the model's entries after every step.
TEST(LeafMutator, RandomEditsMatchRebuiltModel) {
  // The fixed seed makes each run repeat the same edits, so a failing step number can be
  // reproduced.
  std::mt19937_64 rng(77);
  for (Width kw : {Width{}, Width{2}}) {
    for (Width vw : {Width{}, Width{3}, Width{0}}) {
      std::map<std::string, std::string> model;
      auto random_value = [&] {
        size_t len = vw ? *vw : rng() % 9;
        std::string v(len, 'v');
        for (auto& c : v) c = char('a' + rng() % 26);
        return v;
      };
      auto rebuilt = [&] {
        Builder b;
        auto builder = b.make(kw, vw);
        for (auto& [k, v] : model) builder.push(text(k), text(v));
        PageMut page = *builder.build();
        return used_bytes(page.memory(), kw, vw);
      };
      // A leaf can't be empty, so the model starts with one key and the removal below needs more
      // than one entry.
      model["mm"] = random_value();
      Builder b;
      auto builder = b.make(kw, vw);
      builder.push(text("mm"), text(model["mm"]));
      PageMut page = *builder.build();
      for (int step = 0; step < 300; ++step) {
        std::string key = {char('a' + rng() % 26), char('a' + rng() % 26)};
        LeafMutator m(page.memory_mut(), kw, vw);
        // The map orders its keys by bytes, as the leaf does, so the distance to the lower bound
        // is also the entry's index in the page or the place for a new one.
        auto pos = std::distance(model.begin(), model.lower_bound(key));
        bool present = model.contains(key);
        int action = int(rng() % 3);
        if (action == 0 && present && model.size() > 1) {
          m.remove(size_t(pos));
          model.erase(key);
        } else if (present) {
          std::string v = random_value();
          // An edit that doesn't fit is skipped before page or model changes, so the two stay
          // equal.
          if (!LeafMutator::sufficient_replace_inplace_space(page.memory(), size_t(pos), kw, vw,
                                                             v.size()))
            continue;
          m.replace(size_t(pos), text(v));
          model[key] = v;
        } else {
          std::string v = random_value();
          LeafAccessor leaf(page.memory(), kw, vw);
          // A new entry costs its 2 key bytes, its value and 4 bytes of offset for each side of
          // variable width: a 5-byte value with both sides variable needs 4 + 4 + 2 + 5 = 15.
          if (leaf.total_length() + (kw ? 0 : 4) + (vw ? 0 : 4) + 2 + v.size() >
              page.memory().size())
            continue;
          m.insert(size_t(pos), text(key), text(v));
          model[key] = v;
        }
        ASSERT_EQ(used_bytes(page.memory(), kw, vw), rebuilt()) << step;
      }
    }
  }
}

TEST(LeafMutator, ReplaceWithVariableLengthsAndSpaceTest) {
  Builder b;
  auto builder = b.make(std::nullopt, std::nullopt);
  builder.push(text("a"), text("1111"));
  builder.push(text("b"), text("22"));
  PageMut page = *builder.build();
  LeafAccessor leaf(page.memory(), std::nullopt, std::nullopt);
  size_t room = page.memory().size() - leaf.total_length();
  auto fits = [&](size_t i, size_t len) {
    return LeafMutator::sufficient_replace_inplace_space(page.memory(), i, std::nullopt,
                                                         std::nullopt, len);
  };
  EXPECT_TRUE(fits(0, 1));
  // The old value's 4 bytes are given back, so the new one may use them plus the free room, and
  // one byte more is refused.
  EXPECT_TRUE(fits(0, 4 + room));
  EXPECT_FALSE(fits(0, 4 + room + 1));
  EXPECT_TRUE(fits(2, room));  // no entry: old length 0
  // The value shrinks by 3 bytes, so the one behind it has to move from offset 26 to 23 and its
  // end offset with it. The keys lie before the values and stay put.
  LeafMutator(page.memory_mut(), std::nullopt, std::nullopt).replace(0, text("9"));
  LeafAccessor after(page.memory(), std::nullopt, std::nullopt);
  EXPECT_EQ(as_text(after.entry(0)->second), "9");
  EXPECT_EQ(as_text(after.entry(1)->second), "22");
  EXPECT_EQ(as_text(after.key_unchecked(1)), "b");
}

TEST(LeafMutator, RemovingTheLastEntryIsABrokenInvariant) {
  Builder b;
  auto builder = b.make(std::nullopt, std::nullopt);
  builder.push(text("a"), text("1"));
  PageMut page = *builder.build();
  // The mutator panics rather than leave a leaf without entries, so a caller has to deal with the
  // last entry in another way.
  EXPECT_THROW(LeafMutator(page.memory_mut(), std::nullopt, std::nullopt).remove(0), base::Panic);
}

}  // namespace
}  // namespace zelk
