// The short insert path: an insert whose key falls in the range of the leaf
// the previous insert wrote goes straight into that leaf. The unit test pins
// which keys the short way takes; the model test runs clustered loads mixed
// with every other change of a tree (splits, merges, removals, extracting
// walks, copy-on-write changes from outside the handle, checksum
// finalisation, commits, a cache small enough to write dirty pages out
// early) against a std::map, so a stale recorded leaf shows up as a wrong
// entry, a broken tree, a lost page, a stale checksum or a changed commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "model_rng.h"
#include "tree_fixture.h"
#include "zelk/tree_store/btree.h"
#include "zelk/tree_store/btree_iters.h"
#include "zelk/tree_store/btree_mutator.h"

namespace zelk::testing {
namespace {

ByteString u64(uint64_t v) { return ByteString(Value<uint64_t>::as_bytes(v)); }

TEST(LeafPath, ShortInsertTakesOnlyKeysOfTheRecordedLeafThatFit) {
  Store store;
  const TreeShape shape = shape_of<uint64_t, Bytes>();
  std::optional<BtreeHeader> root;
  LeafPath path;
  auto insert = [&](uint64_t k, size_t length) {
    std::lock_guard lock(store.freed->mutex);
    MutateHelper helper(root, true, store.mem, store.freed->pages, store.tracker, shape);
    ASSERT_TRUE(helper.insert(u64(k), ByteString(length, uint8_t(k)), &path).has_value());
  };
  auto short_insert = [&](uint64_t k, size_t length) -> std::optional<bool> {
    std::lock_guard lock(store.freed->mutex);
    MutateHelper helper(root, true, store.mem, store.freed->pages, store.tracker, shape);
    auto r = helper.insert_on_path(path, u64(k), ByteString(length, uint8_t(k + 1)), true);
    EXPECT_TRUE(r.has_value());
    if (!*r) return std::nullopt;
    return (*r)->replaced;
  };
  for (uint64_t k = 0; k < 3000; k += 10) insert(k, 100);
  ASSERT_GE(check_tree(*store.mem, root, shape).height, 2u);
  insert(1505, 100);  // records the leaf holding 1505 and its range
  ASSERT_TRUE(path.leaf && path.has_lower && path.has_upper);
  const uint64_t lower = Value<uint64_t>::from_bytes(path.lower).value();
  const uint64_t upper = Value<uint64_t>::from_bytes(path.upper).value();
  ASSERT_LT(lower, 1505u);
  ASSERT_GE(upper, 1505u);

  const uint64_t length = root->length;
  EXPECT_EQ(short_insert(1506, 10), std::optional<bool>(false));  // new key, in range
  EXPECT_EQ(short_insert(1505, 10), std::optional<bool>(true));   // replaced
  EXPECT_EQ(short_insert(upper, 10), std::optional<bool>(true));  // the upper bound belongs
  EXPECT_EQ(short_insert(lower, 10), std::nullopt);               // the lower one does not
  EXPECT_EQ(short_insert(upper + 1, 10), std::nullopt);
  EXPECT_EQ(short_insert(1507, 5000), std::nullopt);              // does not fit in place
  EXPECT_EQ(root->length, length + 1);
  EXPECT_EQ(root->checksum, PENDING_CHECKSUM);
  EXPECT_EQ(check_tree(*store.mem, root, shape).entries, root->length);

  // After the checksums are written the parents no longer say pending, and
  // after a commit the leaf is no longer this transaction's: both refuse.
  {
    UntypedBtreeMut tree(root, shape.key_width, shape.value_width, store.mem);
    root->checksum = *tree.finalize_dirty_checksums_helper(root->root);
  }
  EXPECT_EQ(short_insert(1508, 10), std::nullopt);
  insert(1509, 10);
  EXPECT_EQ(short_insert(1508, 10), std::optional<bool>(false));
  store.commit(root);
  EXPECT_EQ(short_insert(1504, 10), std::nullopt);
}

// How the test makes the i-th key of a clustered run and a value.
struct Kinds {
  std::function<ByteString(uint64_t)> key;
  std::function<ByteString(Rng&)> value;
};

// Mostly small values; now and then one that fills a page on its own.
ByteString mixed_value(Rng& r) {
  int pick = int(r.below(100));
  if (pick < 85) return r.bytes(r.below(120));
  if (pick < 97) return r.bytes(300 + r.below(1200));
  return r.bytes(4096 + r.below(4096));
}

template <StoredKey K, StoredValue V>
void run_clustered(uint64_t seed, int steps, const Kinds& kinds, uint64_t cache_bytes,
                   size_t min_height) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Rng rng(seed);
  Store store(cache_bytes);
  BtreeMut<K, V> tree = store.tree<K, V>();
  const TreeShape shape = shape_of<K, V>();
  auto less = [](const ByteString& a, const ByteString& b) { return Value<K>::compare(a, b) < 0; };
  using Model = std::map<ByteString, ByteString, decltype(less)>;
  Model model(less);

  uint64_t transaction_id = 0, cursor = 0;
  std::set<PageNumber> committed;
  std::optional<BtreeHeader> committed_root;
  Model committed_model(less);
  size_t inserts = 0, on_path = 0, max_height = 0;

  auto near = [&] { return kinds.key(cursor + rng.below(40) - std::min<uint64_t>(cursor, 20)); };
  auto compare_tree = [&](const std::optional<BtreeHeader>& root, const Model& expected) {
    expect_scan(BtreeRangeIter::create(RangeBounds::all(), root,
                                       store.mem, CacheHint::CheckWriteBuffer, shape),
                expected);
  };

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int op = int(rng.below(100));
    if (op < 50) {
      // A run of keys, ascending or descending, mostly next to each other.
      if (rng.chance(30)) cursor = rng.below(200000);
      size_t count = 1 + rng.below(60);
      bool down = rng.chance(25);
      uint64_t stride = 1 + rng.below(rng.chance(80) ? 2 : 40);
      for (size_t i = 0; i < count; ++i) {
        ByteString key = kinds.key(cursor), value = kinds.value(rng);
        cursor = down ? (cursor > stride ? cursor - stride : cursor + 1000) : cursor + stride;
        const LeafPath* path = tree.raw().leaf_path();
        ++inserts;
        if (path && path->covers(key, shape.compare)) ++on_path;
        auto before = model.find(key);
        auto r = tree.raw().insert(key, value);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_EQ(r->has_value(), before != model.end());
        if (*r) {
          ASSERT_TRUE(std::ranges::equal((*r)->bytes(), before->second));
        }
        ASSERT_NE(tree.raw().leaf_path(), nullptr);
        model[key] = value;
      }
    } else if (op < 62) {
      for (int i = 0; i < 8; ++i) {
        ByteString key = i % 2 ? near() : kinds.key(rng.below(200000));
        auto got = tree.raw().get(key);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        auto it = model.find(key);
        ASSERT_EQ(got->has_value(), it != model.end());
        if (*got) {
          ASSERT_TRUE(std::ranges::equal((*got)->bytes(), it->second));
        }
      }
    } else if (op < 74) {
      // Removals around the last run: leaves shrink and merge, and the
      // next run goes into the same part of the tree.
      for (size_t i = 0, n = 1 + rng.below(80); i < n && !model.empty(); ++i) {
        ByteString key = near();
        auto before = model.lower_bound(key);
        if (before != model.end() && rng.chance(90)) key = before->first;
        before = model.find(key);
        auto r = tree.raw().remove(key);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_EQ(r->has_value(), before != model.end());
        if (before != model.end()) model.erase(before);
      }
    } else if (op < 79 && !model.empty()) {
      ByteString from = near();
      size_t limit = 1 + rng.below(100), seen = 0;
      std::vector<ByteString> removed;
      {
        auto it = tree.raw().extract_from_if(RangeBounds::from(from),
                                             [&](ByteView, ByteView) { return seen++ % 3 != 1; });
        ASSERT_TRUE(it.has_value()) << it.error().to_string();
        while (removed.size() < limit) {
          auto e = it->next();
          ASSERT_TRUE(e.has_value()) << e.error().to_string();
          if (!*e) break;
          removed.emplace_back((*e)->key().begin(), (*e)->key().end());
        }
      }
      for (auto& k : removed) model.erase(k);
    } else if (op < 84) {
      // A change from outside the handle, copying every page it touches.
      ByteString key = near(), value = kinds.value(rng);
      std::optional<BtreeHeader> root = tree.get_root();
      {
        std::lock_guard lock(store.freed->mutex);
        MutateHelper helper(root, false, store.mem, store.freed->pages, store.tracker, shape);
        ASSERT_TRUE(helper.insert(key, value).has_value());
      }
      tree.raw().set_root(root);
      model[key] = value;
    } else if (op < 88 && !shape.value_width) {
      ByteString key = near();
      size_t length = 8 + rng.below(rng.chance(10) ? 5000 : 200);
      auto guard = tree.raw().insert_reserve(key, length);
      ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
      ByteString fill = rng.bytes(length);
      std::ranges::copy(fill, guard->bytes().begin());
      model[key] = fill;
    } else if (op < 92 && !model.empty()) {
      auto it = model.lower_bound(near());
      if (it == model.end()) --it;
      ByteString key = it->first;
      const LeafPath* path = tree.raw().leaf_path();
      if (path && path->covers(key, shape.compare) && store.mem->uncommitted(*path->leaf)) {
        ByteString value =
            shape.value_width ? kinds.value(rng) : rng.bytes(rng.below(it->second.size() + 1));
        ASSERT_TRUE(tree.raw().insert_inplace(key, value).has_value());
        it->second = value;
      }
    } else if (op < 97) {
      auto header = tree.finalize_dirty_checksums();
      ASSERT_TRUE(header.has_value()) << header.error().to_string();
      if (*header) {
        EXPECT_TRUE(verify_tree(store.mem, *header, shape));
      }
    } else {
      auto header = tree.finalize_dirty_checksums();
      ASSERT_TRUE(header.has_value()) << header.error().to_string();
      if (*header) {
        ASSERT_TRUE(verify_tree(store.mem, *header, shape));
      }
      auto done = store.mem->commit(*header, std::nullopt, ++transaction_id, false, TrimPolicy::Off);
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
      for (PageNumber p : store.freed->pages) store.mem->free(p, ignore);
      store.freed->pages.clear();
      {
        std::lock_guard lock(store.tracker->mutex);
        store.tracker->policy = PageTrackerPolicy::track();
      }
      TreeFacts facts = check_tree(*store.mem, *header, shape);
      committed = std::set<PageNumber>(facts.pages.begin(), facts.pages.end());
      committed_root = *header;
      committed_model = model;
    }

    // The tree against the model, and every page accounted for once.
    TreeFacts facts = check_tree(*store.mem, tree.get_root(), shape);
    max_height = std::max(max_height, facts.height);
    ASSERT_EQ(facts.entries, model.size());
    expect_pages_accounted(store, facts, committed);
    if (::testing::Test::HasFailure()) return;
    if (step % 25 == 24) {
      compare_tree(tree.get_root(), model);
      // The last commit's tree is never changed in place.
      if (committed_root) compare_tree(committed_root, committed_model);
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(max_height, min_height);
  // Clustered keys: most inserts land in the leaf the previous one wrote.
  EXPECT_GT(on_path * 2, inserts);
}

ByteString be_u64_text(uint64_t v) {
  std::string s = "game-" + std::to_string(1000000 + v);
  return ByteString(s.begin(), s.end());
}

TEST(LeafPath, ClusteredModelU64KeysByteValues) {
  Kinds kinds{[](uint64_t k) { return u64(k); }, mixed_value};
  for (uint64_t seed : {1, 2}) run_clustered<uint64_t, Bytes>(seed, 1500, kinds, 64 << 20, 3);
}

TEST(LeafPath, ClusteredModelTextKeysWithSmallCache) {
  // 48 pages of cache: the recorded leaf is often written out early and read
  // back from the file by the short path.
  Kinds kinds{be_u64_text, mixed_value};
  run_clustered<Text, Bytes>(3, 1500, kinds, 48 * 4096, 3);
}

TEST(LeafPath, ClusteredModelFixedWidths) {
  Kinds kinds{[](uint64_t k) { return ByteString(Value<uint32_t>::as_bytes(uint32_t(k))); },
              [](Rng& r) { return u64(r.engine()); }};
  run_clustered<uint32_t, uint64_t>(4, 1500, kinds, 64 << 20, 2);
}

}  // namespace
}  // namespace zelk::testing
