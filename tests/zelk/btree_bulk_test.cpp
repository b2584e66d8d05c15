// The bulk merge of sorted runs (btree_bulk.h). A seeded model test mixes
// runs of every shape (into an empty tree, appended past the last key,
// interleaved with stored keys and replacing their values, over a slice of
// neighbouring leaves, over every leaf, values from 0 bytes to several
// pages, runs of tens of thousands of entries) with single inserts and
// removals, checks the tree against a std::map after every step (order,
// separators, count, page accounting), the stored checksums after every
// finalisation, and commits in between. Further tests pin the fill of the
// pages a run writes (lone leaves, neighbouring leaves, the right edge,
// every leaf), the pages kept for leaves the run leaves unchanged or for a
// value that fills one alone, and what a failure or a run out of order
// leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "model_rng.h"
#include "base/panic.h"
#include "tree_fixture.h"
#include "zelk/tree_store/btree_bulk.h"
#include "zelk/tree_store/page_checks.h"

namespace zelk::testing {
namespace {

// The bytes of a leaf a merge writes.
constexpr size_t kLeafBytes = size_t(4096) << kBulkLeafOrder;

// How the model makes keys and values of one tree type. `sequence(n)` is
// the n-th key of an ascending sequence above every random key: appends.
struct Kinds {
  std::function<ByteString(Rng&)> key;
  std::function<ByteString(uint64_t)> sequence;
  std::function<ByteString(Rng&)> value;
};

// 0 bytes up to several pages, mostly small.
ByteString sized_value(Rng& r) {
  size_t n;
  int pick = int(r.below(100));
  if (pick < 60) n = r.below(60);
  else if (pick < 92) n = r.below(1500);
  else n = 4096 + r.below(3 * 4096);
  return r.bytes(n);
}

size_t run_length(Rng& r) {
  static const size_t lengths[] = {1, 2, 7, 40, 150, 600};
  return lengths[r.below(std::size(lengths))];
}

template <StoredKey K, StoredValue V>
void run_bulk_model(uint64_t seed, int steps, const Kinds& kinds, size_t min_height) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Rng rng(seed);
  Store store;
  BtreeMut<K, V> tree = store.tree<K, V>();
  const TreeShape shape = shape_of<K, V>();
  auto less = [](const ByteString& a, const ByteString& b) { return Value<K>::compare(a, b) < 0; };
  using Model = std::map<ByteString, ByteString, decltype(less)>;
  Model model(less);
  uint64_t next_in_sequence = 0;
  size_t max_height = 0;
  std::set<PageNumber> committed;  // reachable pages of the last commit

  auto existing_key = [&] {
    auto it = model.begin();
    std::advance(it, rng.below(model.size()));
    return it->first;
  };
  auto apply_run = [&](const Model& run) {
    std::vector<SortedEntry> entries(run.begin(), run.end());
    auto r = tree.insert_sorted(entries);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    for (const auto& [k, v] : run) model[k] = v;
  };

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int op = int(rng.below(100));
    if (op >= 24 && op < 30 && !model.empty()) {
      // A slice of stored keys, neighbours in the tree: some take new
      // values, and a few new keys fall anywhere.
      Model run(less);
      auto it = model.begin();
      std::advance(it, rng.below(model.size()));
      for (size_t n = 1 + rng.below(400); n > 0 && it != model.end(); --n, ++it) {
        if (rng.chance(50)) run[it->first] = kinds.value(rng);
      }
      for (size_t i = rng.below(5); i > 0; --i) run[kinds.key(rng)] = kinds.value(rng);
      apply_run(run);
    } else if (op < 30) {
      // Random keys, some of them stored (their values are replaced).
      Model run(less);
      size_t n = run_length(rng);
      for (size_t tries = 0; run.size() < n && tries < 4 * n; ++tries) {
        ByteString key = !model.empty() && rng.chance(30) ? existing_key() : kinds.key(rng);
        run[key] = kinds.value(rng);
      }
      apply_run(run);
    } else if (op < 45) {
      // Appended past the last key, now and then with a stored key before.
      Model run(less);
      if (!model.empty() && rng.chance(30)) run[existing_key()] = kinds.value(rng);
      size_t n = run_length(rng);
      for (size_t i = 0; i < n; ++i) run[kinds.sequence(next_in_sequence++)] = kinds.value(rng);
      apply_run(run);
    } else if (op < 47) {
      // A large run: levels added at once.
      Model run(less);
      for (size_t i = 0; i < 3000; ++i) {
        ByteString key = rng.chance(50) ? kinds.key(rng) : kinds.sequence(next_in_sequence++);
        run[key] = shape.value_width ? kinds.value(rng) : rng.bytes(rng.below(40));
      }
      apply_run(run);
    } else if (op < 70) {
      ByteString key = !model.empty() && rng.chance(30) ? existing_key() : kinds.key(rng);
      ByteString value = kinds.value(rng);
      auto r = tree.raw().insert(key, value);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_EQ(r->has_value(), model.contains(key));
      model[key] = value;
    } else if (op < 90) {
      if (model.empty()) continue;
      ByteString key = rng.chance(85) ? existing_key() : kinds.key(rng);
      auto r = tree.raw().remove(key);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      auto it = model.find(key);
      ASSERT_EQ(r->has_value(), it != model.end());
      if (it != model.end()) {
        EXPECT_TRUE(std::ranges::equal((**r).bytes(), it->second));
        model.erase(it);
      }
    } else if (op < 95) {
      // New keys about a third as many as the stored ones: nearly every
      // leaf is touched.
      Model run(less);
      for (size_t n = std::min<size_t>(model.size() / 3, 600) + 50; run.size() < n;) {
        ByteString key = !model.empty() && rng.chance(10) ? existing_key() : kinds.key(rng);
        run[key] = kinds.value(rng);
      }
      apply_run(run);
    } else {
      // A run that changes nothing but stored values.
      if (model.empty()) continue;
      Model run(less);
      for (size_t i = 0; i < 30; ++i) run[existing_key()] = kinds.value(rng);
      apply_run(run);
    }
    if (::testing::Test::HasFatalFailure()) return;

    // Order, separators, entry count, and every page this transaction
    // allocated reachable or listed as freed, none twice.
    TreeFacts facts = check_tree(*store.mem, tree.get_root(), shape);
    max_height = std::max(max_height, facts.height);
    ASSERT_EQ(facts.entries, model.size());
    ASSERT_EQ(tree.len(), model.size());
    std::set<PageNumber> reachable = expect_pages_accounted(store, facts, committed);
    if (::testing::Test::HasFailure()) return;

    if (step % 10 == 9) {
      // Every key and value, in order.
      expect_scan(tree.range(RangeBounds::all()), model);
    }
    if (step % 20 == 19) {
      auto header = tree.finalize_dirty_checksums();
      ASSERT_TRUE(header.has_value()) << header.error().to_string();
      if (*header) {
        EXPECT_NE((*header)->checksum, PENDING_CHECKSUM);
        EXPECT_FALSE(check_tree(*store.mem, *header, shape).pending_anywhere);
        EXPECT_TRUE(verify_tree(store.mem, *header, shape));
      }
      if (step % 60 == 59) {
        store.commit_and_release(*header);
        committed = reachable;
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(max_height, min_height);
}

TEST(BtreeBulkModel, U32KeysByteValues) {
  Kinds kinds{[](Rng& r) { return le(r.below(100000), 4); },
              [](uint64_t n) { return le(1000000 + n, 4); }, sized_value};
  for (uint64_t seed : {1, 2}) run_bulk_model<uint32_t, Bytes>(seed, 240, kinds, 3);
}

TEST(BtreeBulkModel, U64KeysU32Values) {
  Kinds kinds{[](Rng& r) { return le(r.engine() >> 2, 8); },
              [](uint64_t n) { return le((uint64_t(1) << 62) + n, 8); },
              [](Rng& r) { return le(r.engine(), 4); }};
  for (uint64_t seed : {3, 4}) run_bulk_model<uint64_t, uint32_t>(seed, 240, kinds, 2);
}

TEST(BtreeBulkModel, TextKeysByteValues) {
  // Long keys make branches of few keys; '~' sorts after every letter.
  Kinds kinds{[](Rng& r) {
                ByteString s(1 + r.below(r.chance(5) ? 1500 : 12));
                for (auto& b : s) b = uint8_t('a' + r.below(26));
                return s;
              },
              [](uint64_t n) {
                std::string s = fmt::format("~{:012}", n);
                return ByteString(s.begin(), s.end());
              },
              sized_value};
  for (uint64_t seed : {5, 6}) run_bulk_model<Text, Bytes>(seed, 200, kinds, 3);
}

TEST(BtreeBulkModel, U32KeysUnitValues) {
  Kinds kinds{[](Rng& r) { return le(r.below(100000), 4); },
              [](uint64_t n) { return le(1000000 + n, 4); }, [](Rng&) { return ByteString(); }};
  run_bulk_model<uint32_t, Unit>(7, 240, kinds, 2);
}

TEST(BtreeBulk, LargeRunsBuildAndMergeSeveralLevels) {
  // The hash table's shape: 600,000 random u64 keys into an empty tree, then
  // 300,000 more merged between them and 1,000 stored ones replaced, in the
  // same transaction and after a commit. That is more leaves than one
  // branch holds.
  for (bool commit_between : {false, true}) {
    SCOPED_TRACE(commit_between ? "committed between" : "one transaction");
    Store s;
    auto tree = s.tree<uint64_t, uint32_t>();
    const TreeShape shape = shape_of<uint64_t, uint32_t>();
    Rng rng(10);
    std::map<uint64_t, uint32_t> model;
    auto merge = [&](size_t fresh, size_t replaced) {
      std::map<uint64_t, uint32_t> run;
      while (run.size() < fresh) run[rng.engine()] = uint32_t(rng.engine());
      for (size_t i = 0; i < replaced; ++i) {
        auto it = model.begin();
        std::advance(it, rng.below(model.size()));
        run[it->first] = uint32_t(rng.engine());
      }
      std::vector<std::pair<ByteString, ByteString>> bytes;
      for (auto [k, v] : run) bytes.emplace_back(le(k, 8), le(v, 4));
      std::vector<SortedEntry> entries(bytes.begin(), bytes.end());
      ASSERT_TRUE(tree.insert_sorted(entries).has_value());
      for (auto [k, v] : run) model[k] = v;
    };
    merge(600000, 0);
    if (commit_between) {
      auto header = tree.finalize_dirty_checksums();
      ASSERT_TRUE(header.has_value());
      s.commit(*header);
    }
    merge(300000, 1000);
    TreeFacts facts = check_tree(*s.mem, tree.get_root(), shape);
    EXPECT_GE(facts.height, 3u);
    ASSERT_EQ(facts.entries, model.size());
    auto it = tree.range(RangeBounds::all());
    ASSERT_TRUE(it.has_value());
    for (auto [k, v] : model) {
      auto entry = it->next();
      ASSERT_TRUE(entry.has_value() && entry->has_value());
      ASSERT_TRUE(std::ranges::equal((*entry)->key(), le(k, 8)));
      ASSERT_TRUE(std::ranges::equal((*entry)->value(), le(v, 4)));
    }
    auto header = tree.finalize_dirty_checksums();
    ASSERT_TRUE(header.has_value());
    EXPECT_FALSE(check_tree(*s.mem, *header, shape).pending_anywhere);
    EXPECT_TRUE(verify_tree(s.mem, *header, shape));
  }
}

// The leaves of a tree in key order, and each level's branches.
struct Pages {
  std::vector<PageImpl> leaves;
  std::vector<std::vector<PageImpl>> branches;  // by depth, root first
};

Pages pages_of(Store& s, const std::optional<BtreeHeader>& root, const TreeShape& shape) {
  Pages out;
  std::function<void(PageNumber, size_t)> walk = [&](PageNumber number, size_t depth) {
    auto page = s.mem->get_page(number, CacheHint::CheckWriteBuffer);
    ASSERT_TRUE(page.has_value());
    if (*check_tree_page(*page, shape) == LEAF) {
      out.leaves.push_back(*page);
      return;
    }
    if (out.branches.size() <= depth) out.branches.resize(depth + 1);
    out.branches[depth].push_back(*page);
    BranchAccessor branch(*page, shape.key_width);
    for (size_t i = 0; i <= branch.num_keys(); ++i) walk(*branch.child_page(i), depth + 1);
  };
  if (root) walk(root->root, 0);
  return out;
}

TEST(BtreeBulk, AppendedRunsLeaveFullPages) {
  // The positions table's shape: u32 keys, 30-byte values, appended in
  // batches. Every leaf and branch but the last of its level is full.
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  const TreeShape shape = shape_of<uint32_t, Bytes>();
  const ByteString value(30, 7);
  uint32_t next = 0;
  for (int batch = 0; batch < 30; ++batch) {
    std::vector<ByteString> keys;
    for (int i = 0; i < 10000; ++i) keys.push_back(le(next++, 4));
    std::vector<SortedEntry> run;
    for (const auto& k : keys) run.emplace_back(k, value);
    ASSERT_TRUE(tree.insert_sorted(run).has_value());
    if (batch % 10 == 9) {
      auto header = tree.finalize_dirty_checksums();
      ASSERT_TRUE(header.has_value());
      s.commit(*header);
    }
  }
  ASSERT_EQ(tree.len(), next);
  Pages pages = pages_of(s, tree.get_root(), shape);
  const size_t entry = 4 + 4 + value.size();  // key, value end offset, value
  for (size_t i = 0; i + 1 < pages.leaves.size(); ++i) {
    LeafAccessor leaf(pages.leaves[i].memory(), shape.key_width, shape.value_width);
    EXPECT_GT(leaf.total_length() + entry, kLeafBytes) << "leaf " << i << " has room left";
  }
  ASSERT_GE(pages.branches.size(), 2u);
  for (const auto& level : pages.branches) {
    for (size_t i = 0; i + 1 < level.size(); ++i) {
      // At most one key short: a level never leaves one child over for a
      // branch of its own, so the branch before the last may give one up.
      BranchAccessor branch(level[i], shape.key_width);
      EXPECT_GT(*branch.total_length() + 2 * (24 + 4), 4096u) << "a branch has room left";
    }
  }
}

TEST(BtreeBulk, RandomRunIntoFullLeavesSpreadsThemEvenly) {
  // Full leaves (from appends) take a run of random keys; the leaves that
  // overflow are split into evenly filled ones, none left nearly empty.
  Store s;
  auto tree = s.tree<uint64_t, uint32_t>();
  const TreeShape shape = shape_of<uint64_t, uint32_t>();
  std::vector<std::pair<ByteString, ByteString>> bytes;
  for (uint64_t k = 0; k < 40000; ++k) bytes.emplace_back(le(k * 1000, 8), le(k, 4));
  std::vector<SortedEntry> run(bytes.begin(), bytes.end());
  ASSERT_TRUE(tree.insert_sorted(run).has_value());
  Rng rng(8);
  std::set<uint64_t> extra;
  while (extra.size() < 4000) extra.insert(rng.below(40000 * 1000) | 1);
  bytes.clear();
  for (uint64_t k : extra) bytes.emplace_back(le(k, 8), le(0, 4));
  run.assign(bytes.begin(), bytes.end());
  ASSERT_TRUE(tree.insert_sorted(run).has_value());
  EXPECT_EQ(tree.len(), 44000u);
  Pages pages = pages_of(s, tree.get_root(), shape);
  for (size_t i = 0; i + 1 < pages.leaves.size(); ++i) {
    LeafAccessor leaf(pages.leaves[i].memory(), shape.key_width, shape.value_width);
    EXPECT_GE(leaf.total_length(), kLeafBytes * 2 / 5) << "leaf " << i;
  }
}

// A hash-shaped tree (u64 keys, u32 values: 5,461 entries fill a leaf) of
// keys 0, 2, 4, ... appended in one run, so every leaf but the last holds
// 5,461 consecutive even keys, and odd keys fall between them.
constexpr size_t kPerLeaf = (kLeafBytes - 4) / 12;
uint64_t key_of(size_t leaf, size_t i) { return 2 * (leaf * kPerLeaf + i); }

struct HashTree {
  Store s;
  BtreeMut<uint64_t, uint32_t> tree = s.tree<uint64_t, uint32_t>();
  const TreeShape shape = shape_of<uint64_t, uint32_t>();
  std::map<uint64_t, uint32_t> model;

  StorageResult<void> merge(const std::map<uint64_t, uint32_t>& run) {
    std::vector<std::pair<ByteString, ByteString>> bytes;
    for (auto [k, v] : run) bytes.emplace_back(le(k, 8), le(v, 4));
    std::vector<SortedEntry> entries(bytes.begin(), bytes.end());
    TRY_VOID(tree.insert_sorted(entries));
    for (auto [k, v] : run) model[k] = v;
    return {};
  }
  void append(uint64_t n) {
    std::map<uint64_t, uint32_t> run;
    for (uint64_t k = 0; k < n; ++k) run[2 * k] = uint32_t(k);
    ASSERT_TRUE(merge(run).has_value());
  }
  std::set<PageNumber> commit() {
    auto header = tree.finalize_dirty_checksums();
    EXPECT_TRUE(header.has_value());
    s.commit_and_release(*header);
    TreeFacts facts = check_tree(*s.mem, tree.get_root(), shape);
    return std::set<PageNumber>(facts.pages.begin(), facts.pages.end());
  }
  std::vector<PageImpl> leaves() { return pages_of(s, tree.get_root(), shape).leaves; }
  // Tree against model, pages accounted, checksums once finalised.
  void check(const std::set<PageNumber>& committed) {
    TreeFacts facts = check_tree(*s.mem, tree.get_root(), shape);
    EXPECT_EQ(facts.entries, model.size());
    expect_pages_accounted(s, facts, committed);
    std::map<ByteString, ByteString> bytes;
    for (auto [k, v] : model) bytes[le(k, 8)] = le(v, 4);
    // Byte order is not key order for little-endian keys: compare sets.
    std::map<ByteString, ByteString> stored;
    auto it = tree.range(RangeBounds::all());
    ASSERT_TRUE(it.has_value());
    while (true) {
      auto entry = it->next();
      ASSERT_TRUE(entry.has_value());
      if (!*entry) break;
      auto key = (*entry)->key(), value = (*entry)->value();
      stored[ByteString(key.begin(), key.end())] = ByteString(value.begin(), value.end());
    }
    EXPECT_EQ(stored, bytes);
    auto header = tree.finalize_dirty_checksums();
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(verify_tree(s.mem, *header, shape));
  }
};

size_t entries_of(const PageImpl& leaf, const TreeShape& shape) {
  return LeafAccessor(leaf.memory(), shape.key_width, shape.value_width).num_pairs();
}

TEST(BtreeBulk, NeighbouringLeavesArePackedTogether) {
  // 40 leaves, the last one 100 entries short of full. Each touched leaf
  // gets kNew new keys (after its first), too many for the one-page leaves
  // of a sparse change. Neighbouring touched leaves are rewritten as one
  // stream over the fewest leaves, full but for its last few, which are
  // filled evenly; a lone touched leaf splits evenly in two; a stream
  // reaching the right edge fills its leaves completely. Untouched leaves
  // keep their pages.
  constexpr size_t kLeaves = 40, kEntries = kLeaves * kPerLeaf - 100, kNew = 100;
  auto range = [](size_t from, size_t to) {
    std::vector<size_t> out;
    for (size_t i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<size_t> touched;
    size_t leaves_after;
    size_t min_entries;  // in each leaf, the last one excepted
  };
  const Case cases[] = {
      {"lone leaves", {3, 7, 20}, kLeaves + 3, (kPerLeaf + kNew) / 2},
      // 5 full leaves and 5 * kNew entries: 3 full leaves ahead of the
      // stream's last few, then 2 leaves and 5 * kNew entries spread over 3.
      {"five neighbours", range(10, 15), kLeaves + 1, (2 * kPerLeaf + 5 * kNew) / 3},
      // 2 full leaves and 2 * kNew entries in 3 leaves, 3 and 3 * kNew in 4.
      {"two streams", {2, 3, 5, 6, 7}, kLeaves + 2, (2 * kPerLeaf + 2 * kNew) / 3},
      {"right edge", range(kLeaves - 3, kLeaves), kLeaves + 1, kPerLeaf},
      {"every leaf", range(0, kLeaves), kLeaves + 1, kPerLeaf},
  };
  for (bool commit_between : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, commit_between ? ", committed" : ""));
      HashTree t;
      t.append(kEntries);
      if (::testing::Test::HasFatalFailure()) return;
      std::set<PageNumber> committed;
      if (commit_between) committed = t.commit();
      std::vector<PageImpl> before = t.leaves();
      ASSERT_EQ(before.size(), kLeaves);
      std::map<uint64_t, uint32_t> run;
      for (size_t i : c.touched)
        for (size_t j = 0; j < kNew; ++j) run[key_of(i, j) + 1] = 7;
      ASSERT_TRUE(t.merge(run).has_value());

      std::vector<PageImpl> after = t.leaves();
      EXPECT_EQ(after.size(), c.leaves_after);
      std::set<PageNumber> now;
      for (const PageImpl& leaf : after) now.insert(leaf.get_page_number());
      // (A page this transaction wrote is freed at once and may come back
      // for a new leaf: only committed pages show which leaves were kept.)
      for (size_t i = 0; i < kLeaves; ++i) {
        const bool touched = std::ranges::count(c.touched, i) > 0;
        if (!touched || commit_between) {
          EXPECT_EQ(now.contains(before[i].get_page_number()), !touched) << "leaf " << i;
        }
      }
      for (size_t i = 0; i + 1 < after.size(); ++i) {
        EXPECT_GE(entries_of(after[i], t.shape), c.min_entries) << "leaf " << i;
      }
      t.check(committed);
    }
  }
}

TEST(BtreeBulk, SparseChangesGoToOnePageLeaves) {
  // One new key in a few large leaves away from the right edge: each such
  // leaf is rewritten evenly over one-page leaves, so that the next single
  // key there rewrites one page, not a whole large leaf; its neighbours
  // keep their pages. A key past the last one still fills large leaves.
  constexpr size_t kLeaves = 40, kPerPage = (4096 - 4) / 12;
  constexpr size_t kPages = (kPerLeaf + 1 + kPerPage - 1) / kPerPage;
  HashTree t;
  t.append(kLeaves * kPerLeaf);
  if (::testing::Test::HasFatalFailure()) return;
  std::set<PageNumber> committed = t.commit();
  const std::vector<PageImpl> before = t.leaves();
  ASSERT_EQ(before.size(), kLeaves);
  std::map<uint64_t, uint32_t> run{{key_of(3, 0) + 1, 7}, {key_of(20, 5) + 1, 7}};
  ASSERT_TRUE(t.merge(run).has_value());
  std::vector<PageImpl> after = t.leaves();
  ASSERT_EQ(after.size(), kLeaves - 2 + 2 * kPages);
  size_t small = 0;
  for (const PageImpl& leaf : after) {
    if (leaf.get_page_number().page_order() != 0) {
      EXPECT_EQ(entries_of(leaf, t.shape), kPerLeaf);
      continue;
    }
    ++small;
    EXPECT_GE(entries_of(leaf, t.shape), (kPerLeaf + 1) / kPages);
  }
  EXPECT_EQ(small, 2 * kPages);
  std::set<PageNumber> now;
  for (const PageImpl& leaf : after) now.insert(leaf.get_page_number());
  for (size_t i = 0; i < kLeaves; ++i)
    EXPECT_EQ(now.contains(before[i].get_page_number()), i != 3 && i != 20) << "leaf " << i;
  t.check(committed);

  // The next key in one of those pages rewrites that page alone (evenly
  // filled, it has room); a key past the end fills the last large leaf and
  // starts the next.
  committed = t.commit();
  run = {{key_of(3, 0) + 3, 8}, {key_of(kLeaves, 0), 8}};
  ASSERT_TRUE(t.merge(run).has_value());
  const std::vector<PageImpl> later = t.leaves();
  EXPECT_EQ(later.size(), after.size() + 1);
  now.clear();
  for (const PageImpl& leaf : later) now.insert(leaf.get_page_number());
  size_t kept = 0;
  for (const PageImpl& leaf : after) kept += now.contains(leaf.get_page_number());
  EXPECT_EQ(kept, after.size() - 2);  // the page that took the key, and the last leaf
  const PageImpl& full_last = later[later.size() - 2];
  EXPECT_EQ(full_last.get_page_number().page_order(), kBulkLeafOrder);
  EXPECT_EQ(entries_of(full_last, t.shape), kPerLeaf);
  EXPECT_EQ(entries_of(later.back(), t.shape), 1u);
  t.check(committed);
}

TEST(BtreeBulk, DenseRandomRunPacksEveryLeaf) {
  // A hash index's batch: random keys, about one new key for every two
  // stored, into a committed tree of random keys. Every leaf is touched, so
  // the leaves of each bottom branch become one stream: all full but the
  // few evenly filled ones at its end.
  HashTree t;
  Rng rng(11);
  std::map<uint64_t, uint32_t> run;
  while (run.size() < 160000) run[rng.engine()] = uint32_t(rng.engine());
  ASSERT_TRUE(t.merge(run).has_value());
  std::set<PageNumber> committed = t.commit();
  run.clear();
  while (run.size() < 80000) run[rng.engine()] = uint32_t(rng.engine());
  ASSERT_TRUE(t.merge(run).has_value());

  Pages pages = pages_of(t.s, t.tree.get_root(), t.shape);
  const size_t bottom_branches = pages.branches.back().size();
  const size_t fewest = (t.model.size() + kPerLeaf - 1) / kPerLeaf;
  EXPECT_LE(pages.leaves.size(), fewest + 3 * bottom_branches);
  size_t full = 0;
  for (const PageImpl& leaf : pages.leaves) full += entries_of(leaf, t.shape) == kPerLeaf;
  EXPECT_GE(full, pages.leaves.size() - 4 * bottom_branches);
  t.check(committed);
}

TEST(BtreeBulk, BranchWhoseLeavesFitOnePageKeepsTwo) {
  // A branch of two leaves, each left two fifths full by removals, both
  // touched by a run: their entries would fit one leaf, but a branch
  // needs two children, so two leaves are written. Once at the root, once
  // in the last bottom branch of a three-level tree (128 children fill a
  // bottom branch, so 130 leaves leave two for the last).
  for (size_t leaves : {2, 130}) {
    SCOPED_TRACE(fmt::format("{} leaves", leaves));
    HashTree t;
    const size_t keep = kPerLeaf * 2 / 5;
    t.append((leaves - 1) * kPerLeaf + keep + 59);
    if (::testing::Test::HasFatalFailure()) return;
    Pages pages = pages_of(t.s, t.tree.get_root(), t.shape);
    ASSERT_EQ(pages.leaves.size(), leaves);
    ASSERT_EQ(BranchAccessor(pages.branches.back().back(), t.shape.key_width).num_keys(), 1u);
    // Leave `keep` entries in each of the last two leaves.
    for (size_t leaf : {leaves - 2, leaves - 1}) {
      for (uint64_t k = key_of(leaf, keep); k < key_of(leaf + 1, 0) && t.model.contains(k); k += 2) {
        auto removed = t.tree.remove(k);
        ASSERT_TRUE(removed.has_value() && removed->has_value());
        t.model.erase(k);
      }
    }
    std::set<PageNumber> committed = t.commit();
    ASSERT_EQ(t.leaves().size(), leaves);
    std::map<uint64_t, uint32_t> run{{key_of(leaves - 2, 0), 9}, {key_of(leaves - 1, 0), 9}};
    ASSERT_TRUE(t.merge(run).has_value());
    pages = pages_of(t.s, t.tree.get_root(), t.shape);
    EXPECT_EQ(pages.leaves.size(), leaves);
    EXPECT_EQ(BranchAccessor(pages.branches.back().back(), t.shape.key_width).num_keys(), 1u);
    t.check(committed);
  }
}

TEST(BtreeBulk, LeavesTheValueChoiceKeepsSplitTheStream) {
  // A run over the stored keys of leaves 10..20 whose value choice keeps
  // the stored values of leaf 15 (and of leaf 10, first of the stream, and
  // 20, its last): those pages stay, the leaves between are rewritten as
  // streams of their own, and every value is the one chosen.
  HashTree t;
  t.append(40 * kPerLeaf);
  if (::testing::Test::HasFatalFailure()) return;
  std::set<PageNumber> committed = t.commit();
  std::vector<PageImpl> before = t.leaves();
  auto kept_leaf = [](uint64_t key) {
    const size_t leaf = key / 2 / kPerLeaf;
    return leaf == 10 || leaf == 15 || leaf == 20;
  };
  std::vector<std::pair<ByteString, ByteString>> bytes;
  for (uint64_t k = key_of(10, 0); k < key_of(21, 0); k += 6) bytes.emplace_back(le(k, 8), ByteString());
  std::vector<SortedEntry> entries(bytes.begin(), bytes.end());
  BulkValueFn choose = [&](size_t index, std::optional<ByteView> stored,
                           ByteString& out) -> StorageResult<bool> {
    EXPECT_TRUE(stored.has_value());
    const uint64_t key = key_of(10, 0) + 6 * index;
    if (kept_leaf(key)) return false;
    const ByteString value = le(key + 5, 4);
    out.insert(out.end(), value.begin(), value.end());
    t.model[key] = uint32_t(key + 5);
    return true;
  };
  std::optional<BtreeHeader> root = t.tree.get_root();
  BulkMerge merge(root, t.s.mem, t.s.freed->pages, t.s.tracker, t.shape);
  ASSERT_TRUE(merge.merge(SpanRun(entries), &choose).has_value());
  EXPECT_EQ(merge.added_keys(), 0u);
  t.tree = t.s.tree<uint64_t, uint32_t>(root);

  std::set<PageNumber> now;
  for (const PageImpl& leaf : t.leaves()) now.insert(leaf.get_page_number());
  for (size_t i = 0; i < before.size(); ++i) {
    const bool rewritten = i >= 10 && i <= 20 && !kept_leaf(key_of(i, 0));
    EXPECT_EQ(now.contains(before[i].get_page_number()), !rewritten) << "leaf " << i;
  }
  EXPECT_EQ(now.size(), before.size());
  t.check(committed);
}

TEST(BtreeBulk, ValueFillingAPageKeepsItsLeaf) {
  // A committed leaf holding one value larger than a page is not copied
  // when new keys arrive beside it: the page stays, and only its
  // neighbours are written.
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  const TreeShape shape = shape_of<uint32_t, Bytes>();
  Rng rng(9);
  const ByteString big = rng.bytes(3 * 4096), small = rng.bytes(20);
  for (uint32_t k : {10u, 20u, 30u}) ASSERT_TRUE(tree.insert(k, k == 20 ? big : small).has_value());
  auto header = *tree.finalize_dirty_checksums();
  s.commit(header);
  auto leaf_with = [&](uint32_t key) {
    for (const PageImpl& page : pages_of(s, tree.get_root(), shape).leaves) {
      LeafAccessor leaf(page.memory(), shape.key_width, shape.value_width);
      if (leaf.search_key(le(key, 4), shape.compare).second) return page.get_page_number();
    }
    return PageNumber();
  };
  const PageNumber before = leaf_with(20);
  ASSERT_EQ(before.page_order(), 2);
  const ByteString k15 = le(15, 4), k25 = le(25, 4), k26 = le(26, 4);
  std::vector<SortedEntry> run = {{k15, small}, {k25, small}, {k26, small}};
  ASSERT_TRUE(tree.insert_sorted(run).has_value());
  EXPECT_EQ(leaf_with(20), before);
  EXPECT_EQ(std::ranges::count(s.freed->pages, before), 0);
  TreeFacts facts = check_tree(*s.mem, tree.get_root(), shape);
  EXPECT_EQ(facts.entries, 6u);
  auto final_header = tree.finalize_dirty_checksums();
  ASSERT_TRUE(final_header.has_value());
  EXPECT_TRUE(verify_tree(s.mem, *final_header, shape));
}

TEST(BtreeBulk, RunOutOfOrderChangesNothing) {
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  ASSERT_TRUE(tree.insert(5, ByteString(3, 1)).has_value());
  const auto root = tree.get_root();
  const ByteString a = le(7, 4), b = le(6, 4), v(4, 2);
  for (std::vector<SortedEntry> run : {std::vector<SortedEntry>{{a, v}, {b, v}},
                                       std::vector<SortedEntry>{{a, v}, {a, v}}}) {
    EXPECT_THROW((void)tree.insert_sorted(run), base::Panic);
    EXPECT_EQ(tree.get_root(), root);
    EXPECT_FALSE(tree.change_failed());
  }
  EXPECT_EQ(tree.len(), 1u);
}

TEST(BtreeBulkFaults, RunFailingAfterFreeingAPageNeverReachesACommit) {
  // A committed tree of many leaves, read back from the file. The run first
  // rewrites the left half in this transaction; a second run then frees
  // those pages at once and fails reading the (uncached) right half. The
  // unchanged root still reaches the freed pages, so the tree must refuse
  // every further use and never be committed.
  Store s;
  auto tree = s.tree<uint32_t, Bytes>();
  const TreeShape shape = shape_of<uint32_t, Bytes>();
  std::vector<ByteString> keys;
  for (uint32_t k = 0; k < 2000; ++k) keys.push_back(le(k * 2, 4));
  const ByteString value(40, 3), other(40, 4);
  std::vector<SortedEntry> run;
  for (const auto& k : keys) run.emplace_back(k, value);
  ASSERT_TRUE(tree.insert_sorted(run).has_value());
  auto header = *tree.finalize_dirty_checksums();
  s.commit(header);
  s.reopen_with_tree(header, shape);

  auto t = s.tree<uint32_t, Bytes>(header);
  run.clear();
  for (size_t i = 0; i < 1000; ++i) run.emplace_back(keys[i], other);
  ASSERT_TRUE(t.insert_sorted(run).has_value());
  s.disk->fail_on(MemoryDisk::Op::Read, IoError::from_errno(5), 0, true);
  run.clear();
  for (const auto& k : keys) run.emplace_back(k, value);
  auto failed = t.insert_sorted(run);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(t.change_failed());
  EXPECT_FALSE(t.finalize_dirty_checksums().has_value());
  EXPECT_FALSE(t.insert_sorted(run).has_value());
  EXPECT_FALSE(t.insert(99, value).has_value());
  s.disk->clear_failures();
}

}  // namespace
}  // namespace zelk::testing
