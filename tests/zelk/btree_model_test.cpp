// Seeded model test: random inserts, replacements, removals, reserved values
// and in-place overwrites on trees of several key and value types, checked
// against a std::map after every step (order, separators, entry count, page
// accounting) and, after every checksum finalisation, against the stored
// checksums.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "model_rng.h"
#include "tree_fixture.h"
#include "zelk/tree_store/btree_mutator.h"

namespace zelk::testing {
namespace {

// How the model test makes keys and values of one tree type.
struct Kinds {
  std::function<ByteString(Rng&)> key;
  std::function<ByteString(Rng&)> value;
};

ByteString fixed(Rng& r, size_t width, size_t range) {
  uint64_t v = r.below(range);
  ByteString out(width);
  for (size_t i = 0; i < width; ++i) out[i] = uint8_t(v >> (8 * i));
  return out;
}

ByteString text_with_nul(Rng& r) {
  static const char alphabet[] = {'\0', 'a', 'b', 'c', 'z', '\0', 'm', 'Q'};
  size_t n = r.chance(3) ? 1500 + r.below(1500) : r.below(12);
  ByteString out(n);
  for (auto& b : out) b = uint8_t(alphabet[r.below(sizeof alphabet)]);
  return out;
}

// 0 bytes up to several pages, mostly small.
ByteString sized_value(Rng& r) {
  size_t n;
  int pick = int(r.below(100));
  if (pick < 60) n = r.below(60);
  else if (pick < 90) n = r.below(1500);
  else n = 4096 + r.below(3 * 4096);
  return r.bytes(n);
}

// Every page from the root to the key's leaf was written by the running
// transaction (what an in-place overwrite requires).
bool path_dirty(TransactionalMemory& mem, const std::optional<BtreeHeader>& root, ByteView key,
                const TreeShape& shape) {
  if (!root) return false;
  PageNumber number = root->root;
  while (true) {
    if (!mem.uncommitted(number)) return false;
    auto page = mem.get_page(number, CacheHint::CheckWriteBuffer);
    if (!page) return false;
    if (page->memory()[0] == LEAF) return true;
    number = BranchAccessor(*page, shape.key_width).child_for_key(key, shape.compare).second;
  }
}

template <StoredKey K, StoredValue V>
void run_model(uint64_t seed, int steps, const Kinds& kinds, size_t min_height,
               uint64_t cache_bytes = 64 << 20) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Rng rng(seed);
  Store store(cache_bytes);
  BtreeMut<K, V> tree = store.tree<K, V>();
  const TreeShape shape = shape_of<K, V>();
  auto less = [](const ByteString& a, const ByteString& b) { return Value<K>::compare(a, b) < 0; };
  std::map<ByteString, ByteString, decltype(less)> model(less);

  auto pick_key = [&](int existing_percent) {
    if (!model.empty() && rng.chance(existing_percent)) {
      auto it = model.begin();
      std::advance(it, rng.below(model.size()));
      return it->first;
    }
    return kinds.key(rng);
  };

  size_t max_height = 0, max_pages = 0;
  std::set<PageNumber> committed;  // reachable pages of the last commit
  for (int step = 0; step < steps || !model.empty(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // A growing phase, then a shrinking one that ends in an empty tree.
    const bool growing = step < steps / 2;
    const bool draining = step >= steps;
    int op = int(rng.below(100));
    if (draining) op = 40;
    else if (!growing && op < 40) op = op < 12 ? op : 40 + op % 25;
    else if (growing && op >= 40 && op < 55) op -= 40;
    if (op < 40) {
      // Insert or replace; now and then as a copy-on-write change that may
      // not edit in place (what a committed page sees).
      ByteString key = pick_key(30), value = kinds.value(rng);
      auto before = model.find(key);
      std::optional<ByteString> expected;
      if (before != model.end()) expected = before->second;
      if (rng.chance(25)) {
        std::optional<BtreeHeader> root = tree.get_root();
        std::lock_guard lock(store.freed->mutex);
        MutateHelper helper(root, false, store.mem, store.freed->pages, store.tracker, shape);
        auto r = helper.insert(key, value);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_EQ(r->first.has_value(), expected.has_value());
        if (expected) {
          EXPECT_TRUE(std::ranges::equal(r->first->bytes(), *expected));
        }
        tree.raw().set_root(root);
      } else {
        auto r = tree.raw().insert(key, value);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_EQ(r->has_value(), expected.has_value());
        if (expected) {
          EXPECT_TRUE(std::ranges::equal((*r)->bytes(), *expected));
        }
      }
      model[key] = value;
    } else if (op < 65) {
      ByteString key = pick_key(draining ? 100 : 75);
      auto before = model.find(key);
      if (rng.chance(25)) {
        std::optional<BtreeHeader> root = tree.get_root();
        std::lock_guard lock(store.freed->mutex);
        MutateHelper helper(root, false, store.mem, store.freed->pages, store.tracker, shape);
        auto r = helper.remove(key);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_EQ(r->has_value(), before != model.end());
        if (*r) {
          EXPECT_TRUE(std::ranges::equal((**r).bytes(), before->second));
        }
        tree.raw().set_root(root);
      } else {
        auto r = tree.raw().remove(key);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ASSERT_EQ(r->has_value(), before != model.end());
        if (*r) {
          EXPECT_TRUE(std::ranges::equal((**r).bytes(), before->second));
        }
      }
      if (before != model.end()) model.erase(before);
    } else if (op < 75 && !shape.value_width) {
      ByteString key = pick_key(30);
      size_t length = 8 + rng.below(rng.chance(10) ? 3 * 4096 : 400);
      auto guard = tree.raw().insert_reserve(key, length);
      ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
      ASSERT_EQ(guard->length(), length);
      auto bytes = guard->bytes();
      ASSERT_TRUE(std::ranges::all_of(bytes, [](uint8_t b) { return b == 0; }));
      ByteString fill = rng.bytes(length);
      std::ranges::copy(fill, bytes.begin());
      model[key] = fill;
    } else if (op < 85 && !model.empty()) {
      ByteString key = pick_key(100);
      if (path_dirty(*store.mem, tree.get_root(), key, shape)) {
        ByteString& stored = model[key];
        ByteString value =
            shape.value_width ? kinds.value(rng) : rng.bytes(rng.below(stored.size() + 1));
        auto r = tree.raw().insert_inplace(key, value);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        stored = value;
      }
    } else if (op >= 99 && !model.empty()) {
      // Remove every other entry of a short range while walking it.
      ByteString from = pick_key(100);
      size_t limit = 1 + rng.below(6), seen = 0;
      std::vector<ByteString> removed;
      {
        auto it = tree.raw().extract_from_if(RangeBounds::from(from), [&](ByteView, ByteView) {
          return seen++ % 2 == 0;
        });
        ASSERT_TRUE(it.has_value()) << it.error().to_string();
        while (removed.size() < limit) {
          auto e = it->next();
          ASSERT_TRUE(e.has_value()) << e.error().to_string();
          if (!*e) break;
          ByteString k((*e)->key().begin(), (*e)->key().end());
          auto m = model.find(k);
          ASSERT_TRUE(m != model.end());
          ASSERT_TRUE(std::ranges::equal((*e)->value(), m->second));
          removed.push_back(k);
        }
      }  // stopping early leaves the rest; replaced pages are settled here
      for (auto& k : removed) model.erase(k);
    } else {
      ByteString key = pick_key(60);
      auto view = tree.raw().read_tree();
      ASSERT_TRUE(view.has_value());
      auto got = view->get(key);
      ASSERT_TRUE(got.has_value());
      auto it = model.find(key);
      ASSERT_EQ(got->has_value(), it != model.end());
      if (it != model.end()) {
        EXPECT_TRUE(std::ranges::equal((**got).bytes(), it->second));
      }
    }

    // Order, separators, entry count, and every page this transaction
    // allocated reachable or listed as freed, none twice.
    TreeFacts facts = check_tree(*store.mem, tree.get_root(), shape);
    max_height = std::max(max_height, facts.height);
    max_pages = std::max(max_pages, facts.pages.size());
    ASSERT_EQ(facts.entries, model.size());
    std::set<PageNumber> reachable = expect_pages_accounted(store, facts, committed);
    if (::testing::Test::HasFailure()) return;
    if (::testing::Test::HasFailure()) return;

    if (step % 50 == 49 || step % 400 == 399) {
      auto header = tree.finalize_dirty_checksums();
      ASSERT_TRUE(header.has_value()) << header.error().to_string();
      ASSERT_EQ(*header, tree.get_root());
      if (*header) {
        EXPECT_NE((*header)->checksum, PENDING_CHECKSUM);
        EXPECT_FALSE(check_tree(*store.mem, *header, shape).pending_anywhere);
        EXPECT_TRUE(verify_tree(store.mem, *header, shape));
      }
      if (step % 400 == 399) {
        // Commit: the tree's pages become committed, so later changes copy
        // them; the pages the transaction listed as freed are given back
        // (no reader holds the old snapshot).
        store.commit_and_release(*header);
        committed = reachable;
      }
    }
  }

  // Deep enough trees to reach branch splits and merges, and drained empty.
  EXPECT_GE(max_height, min_height);
  EXPECT_FALSE(tree.get_root().has_value());
  // Whole-tree scan against the model.
  expect_scan(tree.range(RangeBounds::all()), model);
}

TEST(BtreeModel, U32KeysByteValues) {
  Kinds kinds{[](Rng& r) { return fixed(r, 4, 100000); }, sized_value};
  for (uint64_t seed : {1, 2}) run_model<uint32_t, Bytes>(seed, 4000, kinds, 3);
}

TEST(BtreeModel, SmallCacheReadsPagesBackFromTheFile) {
  // A cache of 64 pages: dirty pages are written out early and read back
  // (and checked) from the file during later changes.
  Kinds kinds{[](Rng& r) { return fixed(r, 4, 100000); }, sized_value};
  run_model<uint32_t, Bytes>(3, 3000, kinds, 3, 64 * 4096);
}

TEST(BtreeModel, TextKeysU32Values) {
  Kinds kinds{[](Rng& r) {
                ByteString s(1 + r.below(r.chance(70) ? 400 : 12));
                for (auto& b : s) b = uint8_t('a' + r.below(26));
                return s;
              },
              [](Rng& r) { return fixed(r, 4, 1u << 31); }};
  for (uint64_t seed : {4, 5}) run_model<Text, uint32_t>(seed, 5000, kinds, 3);
}

TEST(BtreeModel, U64KeysUnitValues) {
  Kinds kinds{[](Rng& r) { return fixed(r, 8, 20000); }, [](Rng&) { return ByteString(); }};
  for (uint64_t seed : {6, 7}) run_model<uint64_t, Unit>(seed, 4000, kinds, 2);
}

TEST(BtreeModel, TextKeysWithNulBytes) {
  Kinds kinds{text_with_nul, sized_value};
  for (uint64_t seed : {8, 9}) run_model<Text, Bytes>(seed, 3000, kinds, 3);
}

}  // namespace
}  // namespace zelk::testing
