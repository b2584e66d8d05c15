// Sorted lookups of many keys against std::map, over caches from one that
// holds almost nothing (leaves come from the file in joined reads) to one
// that holds the whole table; the snapshot a lookup reads; early stops; and
// a damaged leaf met in a joined read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "store_test_util.h"

namespace zelk {
namespace {

using test::kRecords;
using test::record_bytes;

// Counts the backend's reads, and those longer than one page (the joined
// reads).
struct ReadCounts {
  size_t all = 0;
  size_t long_reads = 0;
};

class CountingBackend final : public StorageBackend {
 public:
  CountingBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<ReadCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  IoResult<uint64_t> len() override { return inner_->len(); }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    ++counts_->all;
    if (out.size() > DEFAULT_PAGE_SIZE) ++counts_->long_reads;
    return inner_->read(offset, out);
  }
  IoResult<void> set_len(uint64_t length) override { return inner_->set_len(length); }
  IoResult<void> sync_data() override { return inner_->sync_data(); }
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    return inner_->write(offset, data);
  }
  IoResult<void> close() override { return inner_->close(); }
  std::string debug_string() const override { return "CountingBackend"; }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<ReadCounts> counts_;
};

std::unique_ptr<Database> open_counting(const std::shared_ptr<testing::MemoryDisk>& disk, uint64_t cache,
                                        std::shared_ptr<ReadCounts> counts) {
  Builder b = test::small_builder();
  b.set_cache_size(cache);
  auto db = b.create_with_backend(
      std::make_unique<CountingBackend>(std::make_unique<testing::CrashBackend>(disk), std::move(counts)));
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

// What a sorted lookup handed over: (list index, value).
using Answers = std::vector<std::pair<size_t, ByteString>>;

Answers expected(const std::map<uint32_t, ByteString>& model, const std::vector<uint32_t>& keys) {
  Answers out;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = model.find(keys[i]);
    if (it != model.end()) out.emplace_back(i, it->second);
  }
  return out;
}

StorageResult<Answers> lookup(const ReadOnlyTable<uint32_t, Bytes>& table, const std::vector<uint32_t>& keys,
                              size_t stop_after = SIZE_MAX) {
  Answers out;
  TRY_VOID(table.get_sorted(std::span<const uint32_t>(keys), [&](size_t i, ByteView value) {
    out.emplace_back(i, ByteString(value.begin(), value.end()));
    return out.size() < stop_after;
  }));
  return out;
}

// Random sorted key lists: dense and sparse runs, repeats, absent keys and
// both ends of the key space.
std::vector<std::vector<uint32_t>> key_lists(const std::map<uint32_t, ByteString>& model, std::mt19937_64& rng) {
  std::vector<std::vector<uint32_t>> lists;
  lists.push_back({});
  std::vector<uint32_t> all;
  for (const auto& [k, v] : model) all.push_back(k);
  lists.push_back(all);
  for (uint32_t density : {2u, 10u, 60u, 400u}) {
    std::vector<uint32_t> keys;
    for (uint32_t k = 0; k < 24000; ++k) {
      if (rng() % density != 0) continue;
      keys.push_back(k);
      if (rng() % 7 == 0) keys.push_back(k);  // a game met twice
    }
    keys.push_back(0xFFFFFFFFu);
    lists.push_back(keys);
  }
  lists.push_back({0, 0, 0xFFFFFFFFu});
  return lists;
}

TEST(SortedGet, AnswersAsStdMapOverEveryCacheSize) {
  struct Case {
    const char* name;
    uint64_t cache;
    size_t max_value;  // values above a page make leaves of several pages
    bool cached_after_first_round;  // the leaves read went into the cache
  };
  const Case cases[] = {
      {"tiny cache, small values", 64 << 10, 300, false},
      {"tiny cache, some values above a page", 64 << 10, 9000, false},
      {"cache with room for a part", 1 << 20, 300, false},
      {"cache with room for all", 64 << 20, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<testing::MemoryDisk>();
    std::mt19937_64 rng(7);
    std::map<uint32_t, ByteString> model;
    {
      auto db = test::open_on(disk);
      ASSERT_TRUE(db);
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto t = txn->open_table(kRecords);
        ASSERT_TRUE(t.has_value());
        for (size_t n = 0; n < 6000; ++n) {
          uint32_t k = uint32_t(rng() % 24000);
          size_t length = rng() % 50 == 0 ? rng() % c.max_value : 20 + rng() % 280;
          ByteString v = record_bytes(k * 31 + uint32_t(length), length);
          ASSERT_TRUE(t->insert(k, v).has_value());
          model[k] = v;
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    auto counts = std::make_shared<ReadCounts>();
    auto db = open_counting(disk, c.cache, counts);
    ASSERT_TRUE(db);
    auto txn = db->begin_read();
    ASSERT_TRUE(txn.has_value());
    auto table = txn->open_table(kRecords);
    ASSERT_TRUE(table.has_value());
    // Every list twice: the second time finds what the first left cached.
    const auto lists = key_lists(model, rng);
    size_t reads_before_second = 0;
    for (int round = 0; round < 2; ++round) {
      if (round == 1) reads_before_second = counts->all;
      for (const auto& keys : lists) {
        auto got = lookup(*table, keys);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        ASSERT_EQ(*got, expected(model, keys)) << keys.size() << " keys";
      }
    }
    EXPECT_GT(counts->long_reads, 0u);
    EXPECT_EQ(counts->all == reads_before_second, c.cached_after_first_round);
  }
}

std::map<uint32_t, ByteString> write_records(Database& db, uint32_t from, uint32_t to, size_t length,
                                             uint32_t remove_every, std::map<uint32_t, ByteString> model) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  {
    auto t = txn->open_table(kRecords);
    EXPECT_TRUE(t.has_value());
    for (uint32_t k = from; k < to; ++k) {
      if (remove_every != 0 && k % remove_every == 0) {
        EXPECT_TRUE(t->remove(k).has_value());
        model.erase(k);
        continue;
      }
      ByteString v = record_bytes(k + uint32_t(length) * 100000, length);
      EXPECT_TRUE(t->insert(k, v).has_value());
      model[k] = v;
    }
  }
  EXPECT_TRUE(txn->commit().has_value());
  return model;
}

TEST(SortedGet, ReadsItsOwnSnapshotAndStopsWhenAsked) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto counts = std::make_shared<ReadCounts>();
  auto db = open_counting(disk, 64 << 10, counts);
  ASSERT_TRUE(db);
  std::vector<uint32_t> keys;
  for (uint32_t k = 0; k < 6000; ++k) keys.push_back(k);

  // An empty table answers nothing.
  write_records(*db, 0, 0, 0, 0, {});
  {
    auto txn = db->begin_read();
    auto table = txn->open_table(kRecords);
    ASSERT_TRUE(table.has_value());
    auto got = lookup(*table, keys);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }

  auto old_model = write_records(*db, 0, 3000, 200, 0, {});
  auto old_txn = db->begin_read();
  ASSERT_TRUE(old_txn.has_value());
  auto old_table = old_txn->open_table(kRecords);
  ASSERT_TRUE(old_table.has_value());
  // Later commits rewrite, remove and add records; the pages they free
  // must not change what the older snapshot reads.
  auto model = write_records(*db, 0, 3000, 150, 3, old_model);
  model = write_records(*db, 3000, 6000, 250, 0, model);

  auto got = lookup(*old_table, keys);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, expected(old_model, keys));
  auto new_txn = db->begin_read();
  auto new_table = new_txn->open_table(kRecords);
  ASSERT_TRUE(new_table.has_value());
  got = lookup(*new_table, keys);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, expected(model, keys));
  EXPECT_GT(counts->long_reads, 0u);

  // An answer of false ends the walk after that call, in the middle of a
  // leaf or at its end alike.
  Answers all = expected(model, keys);
  for (size_t stop : {size_t(1), size_t(7), size_t(1000), all.size()}) {
    auto first = lookup(*new_table, keys, stop);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, Answers(all.begin(), all.begin() + ptrdiff_t(stop))) << stop;
  }
}

// The same lookups over a store file, whose leaves are taken in place from
// the file mapped into memory, and over an older snapshot of it.
TEST(SortedGet, AnswersAsStdMapOverAMappedFile) {
  test::TempDir dir;
  Builder b;
  b.set_cache_size(64 << 10);
  auto opened = b.create(dir.file("store.zelk"));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Database& db = **opened;
  auto old_model = write_records(db, 0, 4000, 300, 0, {});
  auto old_txn = db.begin_read();
  ASSERT_TRUE(old_txn.has_value());
  auto old_table = old_txn->open_table(kRecords);
  ASSERT_TRUE(old_table.has_value());
  auto model = write_records(db, 0, 4000, 180, 5, old_model);
  model = write_records(db, 4000, 9000, 260, 0, model);

  std::mt19937_64 rng(11);
  auto txn = db.begin_read();
  auto table = txn->open_table(kRecords);
  ASSERT_TRUE(table.has_value());
  for (const auto& keys : key_lists(model, rng)) {
    auto got = lookup(*table, keys);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(*got, expected(model, keys)) << keys.size() << " keys";
    got = lookup(*old_table, keys);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(*got, expected(old_model, keys)) << keys.size() << " keys, older snapshot";
  }
}

// Keys that are not 32-bit integers (here 64-bit ones, spread over the
// whole key space) take the walk that searches each page per key instead of
// merging: the same answers, in memory and from a mapped file.
TEST(SortedGet, WideKeysAnswerAsStdMap) {
  constexpr TableDefinition<uint64_t, Bytes> kWide("wide");
  test::TempDir dir;
  Builder b;
  b.set_cache_size(64 << 10);
  auto file = b.create(dir.file("wide.zelk"));
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto memory = test::open_on(std::make_shared<testing::MemoryDisk>());
  ASSERT_TRUE(memory);
  for (Database* db : {file->get(), memory.get()}) {
    std::mt19937_64 rng(5);
    std::map<uint64_t, ByteString> model;
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto t = txn->open_table(kWide);
        ASSERT_TRUE(t.has_value());
        for (size_t n = 0; n < 5000; ++n) {
          uint64_t k = rng() % 4 == 0 ? rng() % 20000 : rng();
          ByteString v = record_bytes(uint32_t(k), 20 + rng() % 200);
          ASSERT_TRUE(t->insert(k, v).has_value());
          model[k] = v;
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    std::vector<std::vector<uint64_t>> lists = {{}, {0, 0, UINT64_MAX}};
    std::vector<uint64_t> all, mixed;
    for (const auto& [k, v] : model) {
      all.push_back(k);
      if (rng() % 3 == 0) mixed.push_back(k);
      if (rng() % 5 == 0) mixed.push_back(k + 1);  // mostly absent
    }
    std::sort(mixed.begin(), mixed.end());
    lists.push_back(all);
    lists.push_back(mixed);
    auto txn = db->begin_read();
    auto table = txn->open_table(kWide);
    ASSERT_TRUE(table.has_value());
    for (const auto& keys : lists) {
      std::vector<std::pair<size_t, ByteString>> got, want;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (auto it = model.find(keys[i]); it != model.end()) want.emplace_back(i, it->second);
      }
      auto done = table->get_sorted(std::span<const uint64_t>(keys), [&](size_t i, ByteView value) {
        got.emplace_back(i, ByteString(value.begin(), value.end()));
        return true;
      });
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      ASSERT_EQ(got, want) << keys.size() << " keys";
    }
  }
}

TEST(SortedGet, DamagedLeafIsReportedAsCorrupted) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  {
    auto db = test::open_on(disk);
    ASSERT_TRUE(db);
    write_records(*db, 0, 3000, 200, 0, {});
  }
  // The leaf holding key 2000's record: its entry count now runs far
  // past the page.
  std::vector<uint8_t> image = disk->current_image();
  test::TempDir dir;
  const std::string damaged =
      test::damage_leaf_and_write(image, record_bytes(2000 + 200 * 100000, 200), dir);
  ASSERT_FALSE(damaged.empty());
  // Read in joined reads from a backend without a mapping, and in place
  // from the file mapped into memory.
  auto counts = std::make_shared<ReadCounts>();
  std::unique_ptr<Database> stores[2];
  stores[0] = open_counting(std::make_shared<testing::MemoryDisk>(image), 64 << 10, counts);
  Builder b;
  b.set_cache_size(64 << 10);
  auto opened = b.create(damaged);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  stores[1] = std::move(*opened);
  for (auto& db : stores) {
    ASSERT_TRUE(db);
    auto txn = db->begin_read();
    auto table = txn->open_table(kRecords);
    ASSERT_TRUE(table.has_value());
    std::vector<uint32_t> keys;
    for (uint32_t k = 0; k < 3000; k += 2) keys.push_back(k);
    auto got = lookup(*table, keys);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), StorageError::Kind::Corrupted) << got.error().to_string();
    // Keys whose leaves are sound are still answered.
    auto sound = lookup(*table, std::vector<uint32_t>{1, 3, 5});
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(sound->size(), 3u);
  }
  EXPECT_GT(counts->long_reads, 0u);
}

}  // namespace
}  // namespace zelk
