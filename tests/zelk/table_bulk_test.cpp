// insert_sorted on tables and multimap tables. A run must leave exactly
// what inserting its pairs one by one leaves: the same entries and count,
// and for a multimap the same collection form per key (inline or value
// sub-tree, inline images byte for byte). Seeded model tests mix runs with
// single inserts and removals, commits and aborts against std::map and
// std::set, with checksum verification after every commit; a file written
// by runs reopens whole and passes the store check; a failing run marks its
// table so the transaction cannot commit it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "model_rng.h"
#include "store_test_util.h"
#include "table_fixture.h"
#include "zelk/store_check.h"

namespace zelk::testing {
namespace {

ByteString letters(Rng& r, size_t n) {
  ByteString s(n);
  for (auto& b : s) b = uint8_t('a' + r.below(26));
  return s;
}

// Encoded pairs and the typed run decoded from them (which views them).
template <StoredKey K, StoredValue V>
struct TypedRun {
  using Pair = std::pair<typename Value<K>::Decoded, typename Value<V>::Decoded>;
  std::vector<std::pair<ByteString, ByteString>> bytes;
  std::vector<Pair> pairs;

  void decode() {
    pairs.clear();
    for (const auto& [k, v] : bytes) pairs.emplace_back(*Value<K>::from_bytes(k), *Value<V>::from_bytes(v));
  }
};

template <class T>
std::vector<std::pair<ByteString, ByteString>> table_contents(const T& table) {
  std::vector<std::pair<ByteString, ByteString>> out;
  auto range = table.iter();
  EXPECT_TRUE(range.has_value());
  while (true) {
    auto item = range->next();
    EXPECT_TRUE(item.has_value());
    if (!item || !*item) break;
    auto k = (*item)->first.bytes();
    auto v = (*item)->second.bytes();
    out.emplace_back(ByteString(k.begin(), k.end()), ByteString(v.begin(), v.end()));
  }
  return out;
}

// Batches of random pairs (some keys stored already) into one table by a
// run and into another one by one, committed after each batch.
template <StoredKey K, StoredValue V>
void run_equals_one_by_one(uint64_t seed, std::function<ByteString(Rng&)> key,
                           std::function<ByteString(Rng&)> value) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Rng rng(seed);
  TableStore db;
  auto less = [](const ByteString& a, const ByteString& b) { return Value<K>::compare(a, b) < 0; };
  std::vector<ByteString> stored;
  for (int batch = 0; batch < 5; ++batch) {
    std::map<ByteString, ByteString, decltype(less)> run(less);
    size_t n = batch == 0 ? 3000 : 1 + rng.below(1500);
    for (size_t i = 0; i < n; ++i) {
      ByteString k = !stored.empty() && rng.chance(25) ? stored[rng.below(stored.size())] : key(rng);
      run[k] = value(rng);
    }
    TypedRun<K, V> typed;
    for (const auto& [k, v] : run) {
      typed.bytes.emplace_back(k, v);
      stored.push_back(k);
    }
    typed.decode();
    auto txn = db.begin();
    {
      auto bulk = txn->template open_table<K, V>("bulk");
      auto single = txn->template open_table<K, V>("single");
      auto r = bulk.insert_sorted(typed.pairs);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      for (const auto& [k, v] : typed.pairs) ASSERT_TRUE(single.insert(k, v).has_value());
      ASSERT_EQ(bulk.len(), single.len());
      ASSERT_EQ(table_contents(bulk), table_contents(single));
    }
    db.commit(std::move(txn));
    ASSERT_TRUE(*db.read_tree().verify_checksums());
  }
}

TEST(TableBulk, RunEqualsInsertingOneByOne) {
  auto sized = [](Rng& r) { return r.bytes(r.chance(3) ? 4096 + r.below(9000) : r.below(300)); };
  run_equals_one_by_one<uint32_t, Bytes>(1, [](Rng& r) { return le(r.below(20000), 4); }, sized);
  run_equals_one_by_one<uint64_t, uint32_t>(2, [](Rng& r) { return le(r.engine(), 8); },
                                           [](Rng& r) { return le(r.engine(), 4); });
  run_equals_one_by_one<Text, uint32_t>(3, [](Rng& r) { return letters(r, 1 + r.below(40)); },
                                       [](Rng& r) { return le(r.engine(), 4); });
  run_equals_one_by_one<uint16_t, Unit>(4, [](Rng& r) { return le(r.below(60000), 2); },
                                       [](Rng&) { return ByteString(); });
  // Types stored through their own encoding rather than viewed in place.
  run_equals_one_by_one<SavepointId, Text>(5, [](Rng& r) { return le(r.engine(), 8); },
                                          [](Rng& r) { return letters(r, r.below(50)); });
}

// ---------------------------------------------------------------- multimaps

template <StoredKey K, StoredKey V>
struct MultimapCase {
  std::function<ByteString(Rng&, size_t key_index)> key;  // index 0..9 hot, else fresh
  std::function<ByteString(Rng&, bool large)> value;
};

// The stored collection bytes of a key, empty when absent.
template <StoredKey K, StoredKey V>
ByteString collection_of(const MultimapTable<K, V>& table, const std::shared_ptr<TransactionalMemory>& mem,
                         const ByteString& key) {
  if (!table.root()) return {};
  auto view = BtreeView::create(table.root(), CacheHint::CheckWriteBuffer, nullptr, mem,
                                multimap_shape_of<K, V>().outer);
  EXPECT_TRUE(view.has_value());
  auto found = view->get(key);
  EXPECT_TRUE(found.has_value());
  if (!*found) return {};
  auto b = (*found)->bytes();
  return ByteString(b.begin(), b.end());
}

template <StoredKey K, StoredKey V>
std::vector<ByteString> values_of(const MultimapTable<K, V>& table, const ByteString& key) {
  std::vector<ByteString> out;
  auto values = table.get(*Value<K>::from_bytes(key));
  EXPECT_TRUE(values.has_value());
  while (true) {
    auto v = values->next();
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) break;
    out.emplace_back((*v)->bytes().begin(), (*v)->bytes().end());
  }
  return out;
}

// Runs of pairs (duplicates within a run, pairs already stored, hot keys
// whose sets cross into sub-trees, fresh keys with small and large sets,
// values appended at the end of large sets) into one multimap, the same
// pairs one by one into another; the collections must match key by key.
template <StoredKey K, StoredKey V>
void multimap_run_equals_one_by_one(uint64_t seed, const MultimapCase<K, V>& c) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Rng rng(seed);
  TableStore db;
  auto key_less = [](const ByteString& a, const ByteString& b) { return Value<K>::compare(a, b) < 0; };
  auto value_less = [](const ByteString& a, const ByteString& b) { return Value<V>::compare(a, b) < 0; };
  using Set = std::set<ByteString, decltype(value_less)>;
  std::map<ByteString, Set, decltype(key_less)> model(key_less);
  size_t fresh = 10;
  int inline_to_subtree = 0, new_subtree = 0;
  for (int batch = 0; batch < 12; ++batch) {
    std::vector<std::pair<ByteString, ByteString>> pairs;
    auto add = [&](const ByteString& k, const ByteString& v) { pairs.emplace_back(k, v); };
    for (size_t hot = 0; hot < 10; ++hot) {
      ByteString k = c.key(rng, hot);
      for (size_t i = 0, n = rng.below(hot < 3 ? 120 : 8); i < n; ++i) add(k, c.value(rng, false));
      if (model.contains(k) && rng.chance(50)) add(k, *model[k].begin());  // stored already
    }
    for (size_t i = 0, n = 1 + rng.below(200); i < n; ++i) {
      ByteString k = c.key(rng, fresh++);
      size_t values = rng.chance(3) ? 300 + rng.below(300) : 1 + rng.below(4);
      for (size_t j = 0; j < values; ++j) add(k, c.value(rng, rng.chance(2)));
    }
    if (!pairs.empty()) add(pairs.back().first, pairs.back().second);  // given twice
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
      if (key_less(a.first, b.first)) return true;
      if (key_less(b.first, a.first)) return false;
      return value_less(a.second, b.second);
    });
    TypedRun<K, V> typed;
    typed.bytes = pairs;
    typed.decode();

    std::map<ByteString, uint8_t, decltype(key_less)> kind_before(key_less);
    auto txn = db.begin();
    {
      auto bulk = txn->template open_multimap<K, V>("bulk");
      auto single = txn->template open_multimap<K, V>("single");
      for (const auto& [k, v] : pairs) {
        ByteString before = collection_of(bulk, db.store.mem, k);
        kind_before[k] = before.empty() ? 0 : before[0];
      }
      auto r = bulk.insert_sorted(typed.pairs);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      for (const auto& [k, v] : typed.pairs) ASSERT_TRUE(single.insert(k, v).has_value());
      for (const auto& [k, v] : pairs) model[k].insert(v);
      uint64_t count = 0;
      for (const auto& [k, s] : model) count += s.size();
      ASSERT_EQ(bulk.len(), count);
      ASSERT_EQ(single.len(), count);
      for (const auto& [k, before] : kind_before) {
        ByteString a = collection_of(bulk, db.store.mem, k);
        ByteString b = collection_of(single, db.store.mem, k);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a[0], b[0]) << "collection kinds differ";
        if (a[0] == 1) {
          ASSERT_EQ(a, b) << "inline images differ";
        }
        if (a[0] == 3 && before == 1) ++inline_to_subtree;
        if (a[0] == 3 && before == 0) ++new_subtree;
        std::vector<ByteString> want(model[k].begin(), model[k].end());
        ASSERT_EQ(values_of(bulk, k), want);
      }
    }
    db.commit(std::move(txn));
    ASSERT_TRUE(*db.read_tree().verify_checksums());
  }
  // Both ways into a sub-tree were taken.
  EXPECT_GT(inline_to_subtree, 0);
  EXPECT_GT(new_subtree, 0);
}

TEST(TableBulk, MultimapRunEqualsInsertingOneByOne) {
  // The occ table's shape: u32 position ids to u64 values; hot keys gain
  // values appended above their largest.
  std::map<size_t, uint64_t> next_value;
  multimap_run_equals_one_by_one<uint32_t, uint64_t>(
      11, {[](Rng&, size_t index) { return le(index, 4); },
           [&](Rng& r, bool) {
             if (r.chance(30)) return le(r.below(100000), 8);
             return le(1000000 + next_value[0]++, 8);
           }});
  // Byte-string values from empty to one too large for an inline set.
  multimap_run_equals_one_by_one<uint16_t, Bytes>(
      12, {[](Rng&, size_t index) { return le(index, 2); },
           [](Rng& r, bool large) { return r.bytes(large ? 2100 + r.below(800) : r.below(12)); }});
  // Long keys make an outer tree of several levels of small branches, so
  // the merge splits into parts, each merging collections of its own.
  std::map<size_t, uint64_t> next_long;
  multimap_run_equals_one_by_one<Text, uint64_t>(
      13, {[](Rng&, size_t index) {
             std::string s = fmt::format("{:08}", index);
             s.append(300 + index * 37 % 400, 'k');
             return ByteString(s.begin(), s.end());
           },
           [&](Rng& r, bool) {
             if (r.chance(30)) return le(r.below(100000), 8);
             return le(1000000 + next_long[0]++, 8);
           }});
}

uint64_t pair_count(const std::map<uint32_t, std::set<uint64_t>>& m) {
  uint64_t n = 0;
  for (const auto& [k, s] : m) n += s.size();
  return n;
}

TEST(TableBulk, MultimapRunsMixedWithSingleChangesAgainstModel) {
  // u32 -> u64 with runs, single inserts and removals in the same
  // transactions, commits and aborts; sets grow past the inline limit by
  // runs and shrink back by removals.
  for (uint64_t seed : {21u, 22u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    TableStore db;
    std::map<uint32_t, std::set<uint64_t>> model, committed;
    auto txn = db.begin();
    auto table = std::make_unique<MultimapTable<uint32_t, uint64_t>>(
        txn->open_multimap<uint32_t, uint64_t>("m"));
    uint32_t next_key = 100;
    bool crossed_up = false, crossed_back = false;
    for (int step = 0; step < 400; ++step) {
      // Sets grow for a hundred steps, then shrink for a hundred.
      const bool shrinking = (step / 100) % 2 == 1;
      int op = int(rng.below(100));
      if (shrinking && op < 40) op = 65 + op % 30;
      if (op < 40) {
        std::vector<std::pair<uint32_t, uint64_t>> run;
        for (uint32_t k = 0; k < 8; ++k) {
          size_t n = rng.below(k == 0 ? 200 : 6);
          for (size_t i = 0; i < n; ++i) run.emplace_back(k, rng.below(k == 0 ? 2000 : 50));
        }
        for (size_t i = 0, n = rng.below(50); i < n; ++i) {
          uint32_t k = next_key++;
          for (size_t j = 0, m = 1 + rng.below(3); j < m; ++j) run.emplace_back(k, rng.below(1000));
        }
        std::sort(run.begin(), run.end());
        auto r = table->insert_sorted(run);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        for (auto [k, v] : run) model[k].insert(v);
      } else if (op < 65) {
        uint32_t k = uint32_t(rng.below(8));
        uint64_t v = rng.below(2000);
        ASSERT_TRUE(table->insert(k, v).has_value());
        model[k].insert(v);
      } else if (op < 95) {
        uint32_t k = rng.chance(80) ? 0 : uint32_t(rng.below(8));
        auto& set = model[k];
        size_t n = rng.below(k == 0 ? (shrinking ? 150 : 20) : 3);
        for (size_t i = 0; i < n && !set.empty(); ++i) {
          auto it = set.begin();
          std::advance(it, rng.below(set.size()));
          auto removed = table->remove(k, *it);
          ASSERT_TRUE(removed.has_value() && *removed);
          set.erase(it);
        }
        if (set.empty()) model.erase(k);
      } else {
        table.reset();
        if (rng.chance(75)) {
          db.commit(std::move(txn));
          committed = model;
          ASSERT_TRUE(*db.read_tree().verify_checksums());
        } else {
          db.abort(std::move(txn));
          model = committed;
        }
        txn = db.begin();
        table = std::make_unique<MultimapTable<uint32_t, uint64_t>>(
            txn->open_multimap<uint32_t, uint64_t>("m"));
      }
      ASSERT_EQ(table->len(), pair_count(model));
      for (uint32_t k = 0; k < 8; ++k) {
        std::vector<ByteString> want;
        if (auto it = model.find(k); it != model.end()) {
          for (uint64_t v : it->second) want.push_back(le(v, 8));
        }
        ASSERT_EQ(values_of(*table, le(k, 4)), want) << "key " << k;
      }
      ByteString busiest = collection_of(*table, db.store.mem, le(0, 4));
      if (!busiest.empty() && busiest[0] == 3) crossed_up = true;
      if (crossed_up && !busiest.empty() && busiest[0] == 1) crossed_back = true;
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(crossed_up && crossed_back) << "key 0's set moved into a sub-tree and back";
    table.reset();
    db.commit(std::move(txn));
    ASSERT_TRUE(*db.read_tree().verify_checksums());
  }
}

// One batch of runs for the four test tables: records from id `next` on,
// each with an index row, a name row and two positions.
struct Batch {
  std::vector<std::pair<uint32_t, ByteString>> records;
  std::map<uint64_t, uint32_t> index;
  std::map<std::string, uint32_t> names;
  std::vector<std::pair<uint32_t, uint64_t>> positions;  // sorted, distinct

  // The typed runs insert_sorted takes, viewing this batch.
  std::vector<std::pair<uint32_t, ByteView>> record_run() const {
    return {records.begin(), records.end()};
  }
  std::vector<std::pair<uint64_t, uint32_t>> index_run() const { return {index.begin(), index.end()}; }
  std::vector<std::pair<std::string_view, uint32_t>> name_run() const { return {names.begin(), names.end()}; }
};

// `count` records of random sizes; each record's second position comes
// from `second` (given the record's id).
Batch random_batch(Rng& rng, uint32_t& next, int count, const std::function<uint32_t(uint32_t)>& second) {
  Batch b;
  for (int i = 0; i < count; ++i, ++next) {
    b.records.emplace_back(next, test::record_bytes(next, 200 + rng.below(100)));
    b.index[rng.engine()] = next;
    b.names[fmt::format("player {}", rng.below(100000))] = next;
    b.positions.emplace_back(uint32_t(rng.below(50)), next);
    b.positions.emplace_back(second(next), next);
  }
  std::sort(b.positions.begin(), b.positions.end());
  b.positions.erase(std::unique(b.positions.begin(), b.positions.end()), b.positions.end());
  return b;
}

// What the four test tables of a store file must hold.
struct Contents {
  std::map<uint32_t, ByteString> records;
  std::map<uint64_t, uint32_t> index;
  std::map<std::string, uint32_t> names;
  std::map<uint32_t, std::set<uint64_t>> positions;

  void add(const Batch& b) {
    for (const auto& [k, v] : b.records) records[k] = v;
    for (auto [k, v] : b.index) index[k] = v;
    for (const auto& [k, v] : b.names) names[k] = v;
    for (auto [k, v] : b.positions) positions[k].insert(v);
  }
};

// The store keeps its checksums and holds exactly what is expected.
void expect_store_holds(Database& db, const Contents& want) {
  ASSERT_EQ(Database::verify_primary_checksums(db.mem()), StorageResult<bool>(true));
  auto read = db.begin_read();
  ASSERT_TRUE(read);
  EXPECT_EQ(test::read_records(*read), want.records);
  std::map<uint64_t, uint32_t> got_index;
  auto i = read->open_table(test::kIndex);
  for (auto r = i->iter(); auto item = *r->next();) got_index[*item->first.value()] = *item->second.value();
  EXPECT_EQ(got_index, want.index);
  std::map<std::string, uint32_t> got_names;
  auto n = read->open_table(test::kNames);
  for (auto r = n->iter(); auto item = *r->next();)
    got_names[std::string(*item->first.value())] = *item->second.value();
  EXPECT_EQ(got_names, want.names);
  auto p = read->open_multimap_table(test::kPositions);
  uint64_t pairs = 0;
  for (const auto& [k, values_wanted] : want.positions) {
    std::set<uint64_t> got;
    auto values = p->get(k);
    while (auto v = *values->next()) got.insert(*v->value());
    ASSERT_EQ(got, values_wanted) << "key " << k;
    pairs += values_wanted.size();
  }
  EXPECT_EQ(p->len(), pairs);
}

// The file passes the store check, keeps its checksums and holds exactly
// what is expected.
void expect_file_holds(const std::string& path, const Contents& want) {
  StoreCheckReport report = check_store_file(path);
  EXPECT_FALSE(report.problem.has_value()) << *report.problem;
  auto db = Database::builder().create(path);
  ASSERT_TRUE(db) << db.error().to_string();
  expect_store_holds(**db, want);
}

// The four test tables, opened in a write transaction.
auto open_tables(WriteTransaction& txn) {
  return std::tuple(txn.open_table(test::kRecords), txn.open_table(test::kIndex), txn.open_table(test::kNames),
                    txn.open_multimap_table(test::kPositions));
}

TEST(TableBulk, RunsSurviveReopenAndPassTheStoreCheck) {
  test::TempDir dir;
  const std::string path = dir.file("store.zelk");
  Contents want;
  Rng rng(31);
  {
    auto db = Database::builder().create(path);
    ASSERT_TRUE(db) << db.error().to_string();
    uint32_t next = 0;
    for (int round = 0; round < 4; ++round) {
      const Batch batch = random_batch(rng, next, 5000, [](uint32_t id) { return 1000 + id; });
      auto txn = (*db)->begin_write();
      ASSERT_TRUE(txn);
      {
        auto t = txn->open_table(test::kRecords);
        ASSERT_TRUE(t->insert_sorted(batch.record_run()));
        auto i = txn->open_table(test::kIndex);
        ASSERT_TRUE(i->insert_sorted(batch.index_run()));
        auto n = txn->open_table(test::kNames);
        ASSERT_TRUE(n->insert_sorted(batch.name_run()));
        auto p = txn->open_multimap_table(test::kPositions);
        ASSERT_TRUE(p->insert_sorted(batch.positions));
        // Single changes in the same transaction.
        ASSERT_TRUE(t->remove(next - 1));
        ASSERT_TRUE(p->remove(1000 + next - 1, next - 1));
      }
      ASSERT_TRUE(txn->commit());
      want.add(batch);
      want.records.erase(next - 1);
      want.positions.erase(1000 + next - 1);
    }
  }
  expect_file_holds(path, want);
}

// Runs into different tables of one transaction may be merged side by
// side, one thread per table: with a cache small enough that pages are
// written out early while the merges run, every batch rewriting and freeing
// pages of the batch before, and each table taking two interleaved runs,
// so that the second frees pages the first has just written while the
// other threads allocate, the file holds exactly every run, passes the
// store check and keeps its checksums.
TEST(TableBulk, RunsIntoSeveralTablesMergeSideBySide) {
  test::TempDir dir;
  const std::string path = dir.file("store.zelk");
  Contents want;
  Rng rng(47);
  {
    auto db = Database::builder().set_cache_size(256 * 1024).create(path);
    ASSERT_TRUE(db) << db.error().to_string();
    uint32_t next = 0;
    for (int round = 0; round < 4; ++round) {
      const Batch batch = random_batch(rng, next, 6000, [&](uint32_t) { return uint32_t(rng.below(30000)); });
      // Every other entry, from the first or the second: both halves sorted.
      auto half = [](const auto& run, size_t from) {
        std::remove_cvref_t<decltype(run)> out;
        for (size_t k = from; k < run.size(); k += 2) out.push_back(run[k]);
        return out;
      };
      const auto records = batch.record_run();
      const auto index = batch.index_run();
      const auto names = batch.name_run();
      auto twice = [&](auto& table, const auto& run) {
        return table->insert_sorted(half(run, 0)).has_value() && table->insert_sorted(half(run, 1)).has_value();
      };
      auto txn = (*db)->begin_write();
      ASSERT_TRUE(txn);
      {
        auto [t, i, n, p] = open_tables(*txn);
        ASSERT_TRUE(t && i && n && p);
        std::array<bool, 4> ok{};
        {
          std::vector<std::jthread> threads;
          threads.emplace_back([&] { ok[0] = twice(t, records); });
          threads.emplace_back([&] { ok[1] = twice(i, index); });
          threads.emplace_back([&] { ok[2] = twice(n, names); });
          threads.emplace_back([&] { ok[3] = twice(p, batch.positions); });
        }
        ASSERT_EQ(ok, (std::array<bool, 4>{true, true, true, true}));
      }
      ASSERT_TRUE(txn->commit());
      want.add(batch);
    }
  }
  expect_file_holds(path, want);
}

// Runs take the checksum of every page they write whose subtree holds
// nothing left to settle, leaf and branch alike, and a multimap's value
// sub-trees count as settled once written: after runs, every table's root
// already carries its final checksum, so the commit has nothing to walk
// (with a cache far smaller than a batch, it would otherwise read back
// pages written out while the runs merged). The commit stores exactly
// those checksums, and the file verifies against them. A single insert
// after the runs makes its table pending again, and the commit settles it.
TEST(TableBulk, RunsLeaveFinalChecksumsForTheCommit) {
  auto disk = std::make_shared<MemoryDisk>();
  auto db = test::open_on(disk, test::small_builder().set_cache_size(256 * 1024));
  ASSERT_TRUE(db);
  Contents want;
  Rng rng(53);
  uint32_t next = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const Batch batch = random_batch(rng, next, 6000, [&](uint32_t) { return uint32_t(rng.below(30000)); });
    const bool single_after = round == 2;
    std::array<Checksum, 4> after_runs{};
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto [t, i, n, p] = open_tables(*txn);
      ASSERT_TRUE(t && i && n && p);
      ASSERT_TRUE(t->insert_sorted(batch.record_run()));
      ASSERT_TRUE(i->insert_sorted(batch.index_run()));
      ASSERT_TRUE(n->insert_sorted(batch.name_run()));
      ASSERT_TRUE(p->insert_sorted(batch.positions));
      after_runs = {t->root()->checksum, i->root()->checksum, n->root()->checksum, p->root()->checksum};
      for (Checksum c : after_runs) EXPECT_NE(c, PENDING_CHECKSUM);
      if (single_after) {
        // Into a hot key's sub-tree and into a leaf the index run wrote.
        ASSERT_TRUE(p->insert(uint32_t{7}, uint64_t{1} << 40));
        ASSERT_TRUE(i->insert(batch.index.begin()->first + 1, uint32_t{99}));
        EXPECT_EQ(p->root()->checksum, PENDING_CHECKSUM);
        EXPECT_EQ(i->root()->checksum, PENDING_CHECKSUM);
      }
    }
    ASSERT_TRUE(txn->commit());
    want.add(batch);
    if (single_after) {
      want.positions[7].insert(uint64_t{1} << 40);
      want.index[batch.index.begin()->first + 1] = 99;
    }
    // The roots as committed, seen from the next transaction.
    std::array<Checksum, 4> stored{};
    {
      auto look = db->begin_write();
      ASSERT_TRUE(look);
      {
        auto [t, i, n, p] = open_tables(*look);
        ASSERT_TRUE(t && i && n && p);
        stored = {t->root()->checksum, i->root()->checksum, n->root()->checksum, p->root()->checksum};
      }
      ASSERT_TRUE(look->abort());
    }
    EXPECT_EQ(stored[0], after_runs[0]);
    EXPECT_EQ(stored[2], after_runs[2]);
    if (!single_after) {
      EXPECT_EQ(stored, after_runs);
    }
    expect_store_holds(*db, want);
  }
}

// The store check counts the pages each table reaches: one page for a
// table of one small pair, none for an empty one, a value of several pages
// as one block of higher order, and together with the table trees exactly
// the bytes reached in all, which the file's length bounds.
TEST(TableBulk, StoreCheckCountsEachTablesPages) {
  test::TempDir dir;
  const std::string path = dir.file("store.zelk");
  {
    auto db = Database::builder().create(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    {
      auto index = txn->open_table(test::kIndex);
      ASSERT_TRUE(index->insert(uint64_t{7}, uint32_t{1}));
      auto names = txn->open_table(test::kNames);  // stays empty
      auto records = txn->open_table(test::kRecords);
      ByteString big(3 * 4096, 0x5a);  // one pair on a block of 4 pages
      ASSERT_TRUE(records->insert(uint32_t{1}, ByteView(big)));
      auto positions = txn->open_multimap_table(test::kPositions);
      std::vector<std::pair<uint32_t, uint64_t>> run;
      for (uint32_t k = 0; k < 20000; ++k) run.emplace_back(k, uint64_t{k} * 3);
      ASSERT_TRUE(positions->insert_sorted(run));
    }
    ASSERT_TRUE(txn->commit());
  }
  StoreCheckReport report = check_store_file(path);
  ASSERT_FALSE(report.problem.has_value()) << *report.problem;
  std::map<std::string, std::pair<uint64_t, uint64_t>> pages;
  uint64_t table_bytes = 0;
  for (const auto& t : report.tables) {
    pages[t.name] = {t.pages, t.page_bytes};
    table_bytes += t.page_bytes;
  }
  EXPECT_EQ(pages["index"], std::make_pair(uint64_t{1}, uint64_t{4096}));
  EXPECT_EQ(pages["names"], std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(pages["records"], std::make_pair(uint64_t{1}, uint64_t{4 * 4096}));
  // 20,000 inline sets of one value: more than one leaf, fewer than one
  // leaf per hundred pairs, the leaves blocks of several pages.
  EXPECT_GT(pages["positions"].first, 2u);
  EXPECT_LT(pages["positions"].first, 200u);
  EXPECT_EQ(pages["positions"].second % 4096, 0u);
  EXPECT_GT(pages["positions"].second, pages["positions"].first * 4096);
  EXPECT_GT(report.reached_bytes, table_bytes);  // the table trees' own pages
  EXPECT_LE(report.reached_bytes, report.file_bytes);
}

TEST(TableBulk, FailingRunMarksTheTable) {
  // The file cannot grow: the run fails part-way, and the table reports the
  // failed change to its transaction and refuses further changes.
  TableStore db;
  auto txn = db.begin();
  {
    auto table = txn->open_table<uint32_t, Bytes>("t");
    auto multi = txn->open_multimap<uint32_t, uint64_t>("m");
    db.store.file->fail_set_len = true;
    std::vector<ByteString> values;
    std::vector<std::pair<uint32_t, ByteView>> run;
    for (uint32_t k = 0; k < 20000; ++k) values.push_back(ByteString(300, uint8_t(k)));
    for (uint32_t k = 0; k < 20000; ++k) run.emplace_back(k, values[k]);
    EXPECT_FALSE(table.insert_sorted(run).has_value());
    EXPECT_TRUE(table.change_failed());
    EXPECT_FALSE(table.insert(1, values[0]).has_value());
    std::vector<std::pair<uint32_t, uint64_t>> pairs;
    for (uint32_t k = 0; k < 200000; ++k) pairs.emplace_back(k / 500, k);
    EXPECT_FALSE(multi.insert_sorted(pairs).has_value());
    EXPECT_TRUE(multi.change_failed());
    EXPECT_FALSE(multi.insert(1, 1).has_value());
  }
  std::ranges::sort(txn->failed_tables);
  EXPECT_EQ(txn->failed_tables, (std::vector<std::string>{"m", "t"}));
  // A failed growth leaves the store needing recovery; only the table tree
  // is closed here.
  txn->close_for_abort();
}

// ------------------------------------------------------------ a store file

// Runs into a table of a store file with a cache far smaller than the table,
// so the merge reads committed leaves straight from the file; a second run
// in the same transaction merges into leaves the first one wrote, which
// must come from the write buffer. Against std::map after every commit and
// after reopening the file.
TEST(TableBulkFile, RunsMatchStdMapOverAStoreFile) {
  test::TempDir dir;
  const std::string path = dir.file("bulk.zelk");
  std::map<uint64_t, uint32_t> model;
  auto contents_match = [&](Database& db) {
    auto txn = db.begin_read();
    ASSERT_TRUE(txn.has_value());
    auto table = txn->open_table(test::kIndex);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    ASSERT_EQ(table->len(), model.size());
    auto range = table->iter();
    ASSERT_TRUE(range.has_value());
    for (const auto& [k, v] : model) {
      auto item = range->next();
      ASSERT_TRUE(item.has_value() && item->has_value());
      ASSERT_EQ((*item)->first.value(), k);
      ASSERT_EQ((*item)->second.value(), v);
    }
  };
  Rng rng(21);
  {
    Builder b;
    b.set_cache_size(64 << 10);
    auto opened = b.create(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    Database& db = **opened;
    for (int batch = 0; batch < 6; ++batch) {
      SCOPED_TRACE("batch " + std::to_string(batch));
      auto txn = db.begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(test::kIndex);
        ASSERT_TRUE(table.has_value());
        for (int pass = 0; pass < 2; ++pass) {
          // Fresh keys, and stored ones that take a new value.
          std::map<uint64_t, uint32_t> run;
          while (run.size() < 20000) run[rng.engine() % 4000000] = uint32_t(rng.engine());
          for (size_t i = 0; i < 2000 && !model.empty(); ++i) {
            auto it = model.lower_bound(rng.engine() % 4000000);
            if (it != model.end()) run[it->first] = uint32_t(rng.engine());
          }
          std::vector<std::pair<uint64_t, uint32_t>> pairs(run.begin(), run.end());
          auto r = table->insert_sorted(pairs);
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
          for (const auto& [k, v] : run) model[k] = v;
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
      contents_match(db);
    }
  }
  auto reopened = Builder().create(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  contents_match(**reopened);
}

// A committed leaf whose entry count runs past its page: a run merging into
// it is refused as Corrupted, whether the leaf is read from an in-memory
// disk or from a store file.
TEST(TableBulkFile, DamagedCommittedLeafIsReportedAsCorrupted) {
  auto disk = std::make_shared<MemoryDisk>();
  {
    auto db = test::open_on(disk);
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(test::kRecords);
      ASSERT_TRUE(table.has_value());
      for (uint32_t k = 0; k < 3000; ++k)
        ASSERT_TRUE(table->insert(k, test::record_bytes(k, 200)).has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  std::vector<uint8_t> image = disk->current_image();
  test::TempDir dir;
  const std::string damaged = test::damage_leaf_and_write(image, test::record_bytes(2000, 200), dir);
  ASSERT_FALSE(damaged.empty());
  std::unique_ptr<Database> stores[2];
  stores[0] = test::open_on(std::make_shared<MemoryDisk>(image));
  Builder b;
  b.set_cache_size(64 << 10);
  auto opened = b.create(damaged);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  stores[1] = std::move(*opened);
  const ByteString value(30, 5);
  for (auto& db : stores) {
    ASSERT_TRUE(db);
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table(test::kRecords);
      ASSERT_TRUE(table.has_value());
      // A run over sound leaves only succeeds.
      std::vector<std::pair<uint32_t, ByteView>> sound = {{1, value}, {3, value}, {5000, value}};
      auto ok = table->insert_sorted(sound);
      ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
      std::vector<std::pair<uint32_t, ByteView>> run;
      for (uint32_t k = 1; k < 3000; k += 7) run.emplace_back(k, value);
      auto r = table->insert_sorted(run);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << r.error().to_string();
    }
    txn->abort();
  }
}

}  // namespace
}  // namespace zelk::testing
