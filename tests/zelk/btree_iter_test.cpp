// Range iteration in both directions against a model, every bound kind,
// mixed front and back steps; the whole-tree page walk and extract-if.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "tree_fixture.h"

namespace zelk::testing {
namespace {

// Encodes a key in the tree's own byte form, because range bounds and seeks take encoded keys
// rather than integers.
ByteString u32(uint32_t v) { return Value<uint32_t>::as_bytes(v); }

// A three-level tree of u32 keys 0, 3, 6, ... with short values.
struct Filled {
  // Must stay declared before the tree: members are initialised in declaration order, and the
  // tree's initialiser calls into the store.
  Store store;
  BtreeMut<uint32_t, Bytes> tree = store.tree<uint32_t, Bytes>();
  std::map<uint32_t, ByteString> model;

  // A range over the tree as the write transaction sees it, or (after a
  // commit) as a read transaction's snapshot, whose unbounded ends descend
  // only when first used.
  StorageResult<BtreeRangeIter> range(const RangeBounds& bounds, bool committed) {
    if (!committed) return tree.range(bounds);
    if (!header) {
      header = *tree.finalize_dirty_checksums();
      store.commit(header);
    }
    return BtreeRangeIter::create(bounds, header, store.mem, CacheHint::CommittedOnly,
                                  shape_of<uint32_t, Bytes>());
  }
  std::optional<BtreeHeader> header;

  // Inserts the keys 0, 3, ..., 3 * (count - 1) in shuffled order, with a fixed seed so that runs
  // repeat. The gaps of two leave room for bounds and seeks that fall between keys. A value
  // repeats the low byte of its key, so key 300 is stored with bytes of 44, and neighbouring keys
  // have different values.
  explicit Filled(uint32_t count, size_t value_size = 300) {
    std::mt19937 rng(7);
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < count; ++i) keys.push_back(3 * i);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (uint32_t k : keys) {
      ByteString v(value_size, uint8_t(k));
      // EXPECT is used because the ASSERT macros return from the enclosing function, which a
      // constructor does not allow.
      EXPECT_TRUE(tree.insert(k, v).has_value());
      model[k] = v;
    }
  }
};

// Collects keys until the first step that finds nothing. Step i goes to the back where
// from_back[i] is true, and steps past the end of the vector go to the front, so an empty vector
// means a plain forward scan.
std::vector<uint32_t> drain(BtreeRangeIter& it, const std::vector<bool>& from_back,
                            std::deque<uint32_t>* expected_order = nullptr) {
  std::vector<uint32_t> out;
  for (size_t i = 0;; ++i) {
    bool back = i < from_back.size() ? from_back[i] : false;
    auto e = back ? it.next_back() : it.next();
    EXPECT_TRUE(e.has_value());
    // The EXPECT above records a failed step but does not stop the loop, so an error has to end it
    // here, before the result is dereferenced.
    if (!e || !*e) break;
    out.push_back(*Value<uint32_t>::from_bytes((*e)->key()));
  }
  return out;
}

// Takes at most n entries from the front and leaves the iterator usable, so that a test can seek
// and carry on with it.
std::vector<uint32_t> drain_some(BtreeRangeIter& it, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) {
    auto e = it.next();
    EXPECT_TRUE(e.has_value());
    if (!e || !*e) break;
    out.push_back(*Value<uint32_t>::from_bytes((*e)->key()));
  }
  return out;
}

TEST(BtreeRangeIter, EveryBoundKindBothDirectionsAgainstModel) {
  Filled f(2000);
  TreeFacts facts = check_tree(*f.store.mem, f.tree.get_root(), shape_of<uint32_t, Bytes>());
  // With three levels, ranges have to cross branch pages as well as leaves. A smaller tree would
  // pass without testing that.
  ASSERT_GE(facts.height, 3u);
  std::mt19937_64 rng(11);
  for (int round = 0; round < 800; ++round) {
    const bool committed = round >= 400;
    // The largest key is 5997, so bounds below 6100 sometimes lie above the whole tree. Nothing
    // orders a and b, so reversed ranges occur too, and the model then expects no entries.
    uint32_t a = uint32_t(rng() % 6100), b = uint32_t(rng() % 6100);
    int kind = int(rng() % 6);
    RangeBounds bounds;
    std::function<bool(uint32_t)> inside;
    switch (kind) {
      case 0: bounds = RangeBounds::all(); inside = [](uint32_t) { return true; }; break;
      case 1: bounds = RangeBounds::from(u32(a)); inside = [a](uint32_t k) { return k >= a; }; break;
      case 2: bounds = RangeBounds::below(u32(b)); inside = [b](uint32_t k) { return k < b; }; break;
      case 3: bounds = RangeBounds::up_to(u32(b)); inside = [b](uint32_t k) { return k <= b; }; break;
      case 4:
        bounds = RangeBounds::between(u32(a), u32(b));
        inside = [a, b](uint32_t k) { return k >= a && k < b; };
        break;
      default:
        bounds = RangeBounds::between_inclusive(u32(a), u32(b));
        inside = [a, b](uint32_t k) { return k >= a && k <= b; };
        break;
    }
    // Holds the entries not yet yielded, in ascending order because the model is a sorted map.
    // Front steps and runs pop from its front, back steps from its back, so an entry yielded from
    // both ends would cause a mismatch.
    std::deque<uint32_t> expected;
    for (auto& [k, v] : f.model) if (inside(k)) expected.push_back(k);

    auto it = f.range(bounds, committed);
    ASSERT_TRUE(it.has_value());
    // Random mix of front steps, back steps and runs of a leaf's entries
    // from the front; each entry once, in order.
    for (int step = 0; step < 5000; ++step) {
      const int how = int(rng() % 3);
      if (how == 2) {
        auto run = it->next_leaf_run();
        ASSERT_TRUE(run.has_value());
        ASSERT_EQ(run->has_value(), !expected.empty()) << "round " << round << " kind " << kind;
        // A missing run has just been checked against the model. The round goes on until a front
        // or back step also tests the finished state.
        if (!*run) continue;
        const size_t count = (*run)->end - (*run)->first;
        ASSERT_GT(count, 0u);
        // The run's keys are packed at their fixed width of four bytes with nothing between them,
        // so the key at index 2 occupies bytes 8 to 11.
        ASSERT_EQ((*run)->keys.size(), 4 * count);
        for (size_t i = 0; i < count; ++i) {
          // Entries already taken from the back are gone from the deque, so a run reaching past
          // the back's position fails here or on the key comparison.
          ASSERT_FALSE(expected.empty()) << "round " << round << " kind " << kind;
          ASSERT_EQ(*Value<uint32_t>::from_bytes((*run)->keys.subspan(4 * i, 4)), expected.front());
          expected.pop_front();
        }
        continue;
      }
      const bool back = how == 1;
      auto e = back ? it->next_back() : it->next();
      ASSERT_TRUE(e.has_value());
      if (expected.empty()) {
        ASSERT_FALSE(e->has_value()) << "round " << round;
        // Both ends stay finished.
        ASSERT_FALSE(it->next()->has_value());
        ASSERT_FALSE(it->next_back()->has_value());
        break;
      }
      ASSERT_TRUE(e->has_value()) << "round " << round << " kind " << kind;
      // Copied before the pop, which would leave a reference to the element dangling.
      uint32_t want = back ? expected.back() : expected.front();
      if (back) expected.pop_back();
      else expected.pop_front();
      ASSERT_EQ(*Value<uint32_t>::from_bytes((*e)->key()), want);
      ASSERT_TRUE(std::ranges::equal((*e)->value(), f.model[want]));
    }
  }
}

TEST(BtreeRangeIter, EdgeRanges) {
  Filled f(600);
  struct Case {
    const char* name;
    RangeBounds bounds;
    std::vector<uint32_t> forward;
  };
  // The 600 keys end at 1797, so top + 1 is the smallest bound above them all.
  const uint32_t top = 3 * 599;
  std::vector<Case> cases = {
      {"start above end", RangeBounds::between(u32(30), u32(9)), {}},
      {"start equal to excluded end", RangeBounds::between(u32(9), u32(9)), {}},
      {"k up to k included, present", RangeBounds::between_inclusive(u32(9), u32(9)), {9}},
      {"k up to k included, absent", RangeBounds::between_inclusive(u32(10), u32(10)), {}},
      {"start above every key", RangeBounds::from(u32(top + 1)), {}},
      {"between two keys", RangeBounds::between(u32(10), u32(12)), {}},
      {"end below every key", RangeBounds::below(u32(0)), {}},
      {"last key from the top", RangeBounds::from(u32(top)), {top}},
      {"three entries", RangeBounds::between_inclusive(u32(3), u32(9)), {3, 6, 9}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = f.tree.range(c.bounds);
    ASSERT_TRUE(it.has_value());
    EXPECT_EQ(drain(*it, {}), c.forward);
    auto back = f.tree.range(c.bounds);
    std::vector<uint32_t> reversed(c.forward.rbegin(), c.forward.rend());
    // A hundred back steps are more than the longest case needs, so this drain never falls back to
    // front steps.
    EXPECT_EQ(drain(*back, std::vector<bool>(100, true)), reversed);
  }
  // Alternating over three entries yields each once, then none from both ends.
  auto it = f.tree.range(RangeBounds::between_inclusive(u32(3), u32(9)));
  // The steps yield 3 from the front, 9 from the back and 6 from the front. The fourth, past the
  // vector's end, goes to the front and finds nothing.
  EXPECT_EQ(drain(*it, {false, true, false}), (std::vector<uint32_t>{3, 9, 6}));
  EXPECT_FALSE(it->next_back()->has_value());
}

// Seeks mixed with front and back steps against a model: the remaining
// entries are a sorted run, and a seek drops those below its key from the
// front. Seek keys land in the front's leaf, further on, between keys,
// behind the front (no effect), beyond the back and beyond the tree.
TEST(BtreeRangeIter, SeekAgainstModel) {
  Filled f(2000);
  std::mt19937_64 rng(23);
  const uint32_t limit = 6100;
  for (int round = 0; round < 600; ++round) {
    const bool committed = round >= 300;
    uint32_t a = uint32_t(rng() % limit), b = uint32_t(rng() % limit);
    int kind = int(rng() % 4);
    RangeBounds bounds = kind == 0   ? RangeBounds::all()
                         : kind == 1 ? RangeBounds::from(u32(a))
                         : kind == 2 ? RangeBounds::up_to(u32(b))
                                     : RangeBounds::between(u32(a), u32(b));
    std::deque<uint32_t> remaining;
    for (auto& [k, v] : f.model) {
      bool inside = (kind == 0) || (kind == 1 && k >= a) || (kind == 2 && k <= b) ||
                    (kind == 3 && k >= a && k < b);
      if (inside) remaining.push_back(k);
    }
    auto it = f.range(bounds, committed);
    ASSERT_TRUE(it.has_value());
    uint32_t last_seek = 0;
    for (int step = 0; step < 60; ++step) {
      // Three of the five outcomes seek, one steps forward and one steps back, so seeks often
      // follow one another with no step between them.
      int op = int(rng() % 5);
      if (op < 3) {
        // Mostly short hops (often inside the leaf), some long ones, some
        // backwards.
        uint32_t key = op == 0   ? last_seek + uint32_t(rng() % 20)
                       : op == 1 ? uint32_t(rng() % (limit + 50))
                                 : (remaining.empty() ? 0 : remaining.front()) + uint32_t(rng() % 400);
        // Recorded even when the key lies behind the front, so the next short hop may start from
        // there and have no effect either.
        last_seek = key;
        // A seek has to succeed even when it passes the last remaining entry or the range is
        // already used up. The model then becomes or stays empty, and the next step must yield
        // nothing.
        ASSERT_TRUE(it->seek(u32(key)).has_value());
        while (!remaining.empty() && remaining.front() < key) remaining.pop_front();
        continue;
      }
      bool back = op == 4;
      auto e = back ? it->next_back() : it->next();
      ASSERT_TRUE(e.has_value());
      if (remaining.empty()) {
        ASSERT_FALSE(e->has_value()) << "round " << round;
        ASSERT_FALSE(it->next()->has_value());
        ASSERT_FALSE(it->next_back()->has_value());
        break;
      }
      ASSERT_TRUE(e->has_value()) << "round " << round << " step " << step;
      uint32_t want = back ? remaining.back() : remaining.front();
      if (back) remaining.pop_back();
      else remaining.pop_front();
      ASSERT_EQ(*Value<uint32_t>::from_bytes((*e)->key()), want) << "round " << round;
      ASSERT_TRUE(std::ranges::equal((*e)->value(), f.model[want]));
    }
  }
}

TEST(BtreeRangeIter, SeekEdgeCases) {
  Filled f(600);
  const uint32_t top = 3 * 599;
  struct Case {
    const char* name;
    RangeBounds bounds;
    std::vector<bool> back_steps;  // taken before the seek
    uint32_t seek;
    std::vector<uint32_t> forward;  // what next() yields afterwards
  };
  // With the bound up to 60, two back steps yield 60 and 57. A seek to 54 therefore still finds
  // 54, while a seek to 57 finds nothing, because the back has already taken it.
  std::vector<Case> cases = {
      {"exact key", RangeBounds::between(u32(0), u32(40)), {}, 30, {30, 33, 36, 39}},
      {"between keys", RangeBounds::between(u32(0), u32(40)), {}, 31, {33, 36, 39}},
      {"before the start", RangeBounds::between(u32(30), u32(40)), {}, 3, {30, 33, 36, 39}},
      {"at the excluded end", RangeBounds::between(u32(30), u32(40)), {}, 40, {}},
      {"beyond the tree", RangeBounds::all(), {}, top + 1, {}},
      {"onto the last key", RangeBounds::all(), {}, top, {top}},
      {"onto the back's next entry", RangeBounds::up_to(u32(60)), {true, true}, 54, {54}},
      {"onto an entry the back yielded", RangeBounds::up_to(u32(60)), {true, true}, 57, {}},
      {"beyond the back", RangeBounds::all(), {true}, top, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = f.tree.range(c.bounds);
    ASSERT_TRUE(it.has_value());
    for (bool back : c.back_steps) ASSERT_TRUE(back ? it->next_back().has_value() : it->next().has_value());
    ASSERT_TRUE(it->seek(u32(c.seek)).has_value());
    EXPECT_EQ(drain(*it, {}), c.forward);
  }
  // A seek at or behind the front never goes back to an entry yielded.
  auto it = f.tree.range(RangeBounds::all());
  ASSERT_TRUE(it->seek(u32(300)).has_value());
  // The keys 0 to 297 are 100 of the 600, which leaves 500 from 300 onwards.
  EXPECT_EQ(drain(*it, {}).size(), 500u);
  auto again = f.tree.range(RangeBounds::all());
  ASSERT_EQ(drain_some(*again, 1), (std::vector<uint32_t>{0}));
  ASSERT_TRUE(again->seek(u32(0)).has_value());
  EXPECT_EQ(drain_some(*again, 1), (std::vector<uint32_t>{3}));
}

TEST(BtreeRangeIter, EmptyTreeYieldsNothing) {
  Store store;
  auto tree = store.tree<uint32_t, Bytes>();
  auto it = tree.range(RangeBounds::all());
  ASSERT_TRUE(it.has_value());
  // The outer result must still be a success. Having no entries is reported by the empty optional
  // inside it, not as an error.
  EXPECT_FALSE(it->next()->has_value());
  EXPECT_FALSE(it->next_back()->has_value());
}

TEST(AllPageNumbersBtreeIter, PreOrderEveryPageOnce) {
  Filled f(2000);
  TreeFacts facts = check_tree(*f.store.mem, f.tree.get_root(), shape_of<uint32_t, Bytes>());
  auto walk = AllPageNumbersBtreeIter::create(*f.tree.get_root(), shape_of<uint32_t, Bytes>(),
                                              f.store.mem, CacheHint::CheckWriteBuffer);
  ASSERT_TRUE(walk.has_value());
  std::vector<PageNumber> seen;
  while (true) {
    auto p = walk->next();
    ASSERT_TRUE(p.has_value());
    if (!*p) break;
    seen.push_back(**p);
  }
  // Comparing vectors rather than sets also catches a wrong order and a page visited twice.
  EXPECT_EQ(seen, facts.pages);  // the checker walks pre-order, children left to right
}

TEST(BtreeExtractIf, RemovesWhileIteratingAndSettlesPages) {
  for (bool commit_first : {false, true}) {
    SCOPED_TRACE(commit_first ? "committed tree" : "tree of this transaction");
    // Built anew for both passes, since the extraction changes the tree and the model.
    Filled f(1500);
    if (commit_first) {
      auto header = f.tree.finalize_dirty_checksums();
      ASSERT_TRUE(f.store.mem->commit(*header, std::nullopt, 1, false, TrimPolicy::Off).has_value());
      std::lock_guard lock(f.store.tracker->mutex);
      f.store.tracker->policy = PageTrackerPolicy::track();
    }
    // The pages reachable before the extraction, against which the list of freed pages is checked
    // later.
    std::set<PageNumber> before;
    for (auto p : check_tree(*f.store.mem, f.tree.get_root(), shape_of<uint32_t, Bytes>()).pages) {
      before.insert(p);
    }
    {
      // The inner block destroys the iterator before the tree and its pages are checked below.
      auto it = f.tree.extract_from_if(KeyRange<uint32_t>::between(300, 3000),
                                       [](const uint32_t& k, const ByteView&) { return k % 2 == 0; });
      ASSERT_TRUE(it.has_value());
      std::vector<uint32_t> removed;
      while (true) {
        auto e = it->next();
        ASSERT_TRUE(e.has_value());
        if (!*e) break;
        uint32_t k = *Value<uint32_t>::from_bytes((*e)->key());
        EXPECT_TRUE(std::ranges::equal((*e)->value(), f.model[k]));
        removed.push_back(k);
      }
      // Erased only after the loop, because the value check reads the model by key, and operator[]
      // would insert an empty value for a missing one.
      for (uint32_t k : removed) f.model.erase(k);
      // The matches run 300, 306, ..., 2994, and (2994 - 300) / 6 + 1 = 450.
      EXPECT_EQ(removed.size(), 450u);  // even multiples of 3 in [300, 3000)
    }
    TreeFacts after = check_tree(*f.store.mem, f.tree.get_root(), shape_of<uint32_t, Bytes>());
    EXPECT_EQ(after.entries, f.model.size());
    // Replaced pages of the earlier commit are listed; those of this
    // transaction were freed at once.
    std::set<PageNumber> reachable(after.pages.begin(), after.pages.end());
    std::set<PageNumber> freed(f.store.freed->pages.begin(), f.store.freed->pages.end());
    for (PageNumber p : freed) {
      EXPECT_TRUE(before.count(p)) << "only pages of the commit are listed";
      EXPECT_FALSE(reachable.count(p));
      EXPECT_FALSE(f.store.mem->uncommitted(p));
    }
    // The list must be empty for the uncommitted tree and hold at least one page for the committed
    // one. Without this check, the loop above would pass on an empty list in both cases.
    EXPECT_EQ(commit_first, !freed.empty());
    for (PageNumber p : f.store.tracked()) EXPECT_TRUE(reachable.count(p)) << "leaked page";
  }
}

TEST(BtreeExtractIf, DrainingEverythingLeavesNoRoot) {
  Filled f(700);
  {
    // This overload takes no predicate, so all 700 entries in the range are extracted.
    auto it = f.tree.extract_from_if(RangeBounds::all());
    ASSERT_TRUE(it.has_value());
    size_t n = 0;
    while (true) {
      auto e = it->next();
      ASSERT_TRUE(e.has_value());
      if (!*e) break;
      ++n;
    }
    EXPECT_EQ(n, 700u);
  }
  EXPECT_FALSE(f.tree.get_root().has_value());
  EXPECT_TRUE(f.store.tracked().empty());
  // The tree was never committed, so its pages are freed directly and none may be listed.
  EXPECT_TRUE(f.store.freed->pages.empty());
}

}  // namespace
}  // namespace zelk::testing
