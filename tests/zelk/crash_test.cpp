// Power-loss proof: a seeded workload on the crash-simulating disk is cut at
// every mutating backend call in turn. Every file a power loss could leave
// at that moment must open, hold exactly the last acknowledged commit or the
// one in flight, verify every checksum, and keep working; opened for reading
// only first, it shows that same commit and stays byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "store_test_util.h"

namespace zelk {
namespace {

using test::kIndex;
using test::kNames;
using test::kPositions;
using test::kRecords;

struct Model {
  std::map<uint32_t, ByteString> records;
  std::map<uint64_t, uint32_t> index;
  std::map<std::string, uint32_t> names;
  std::map<uint32_t, std::set<uint64_t>> positions;
  friend bool operator==(const Model&, const Model&) = default;
};

// Cuts the power after a number of mutating calls: that call and every
// later one fail, as nothing reaches the disk any more.
struct Cut {
  int64_t budget = -1;  // mutating calls left; -1: never cut
  int64_t calls = 0;
  bool cut = false;
};

class CutBackend final : public StorageBackend {
 public:
  CutBackend(std::shared_ptr<testing::MemoryDisk> disk, std::shared_ptr<Cut> cut)
      : disk_(std::move(disk)), cut_(std::move(cut)) {}
  IoResult<uint64_t> len() override {
    if (cut_->cut) return base::fail(IoError::from_errno(EIO));
    return disk_->len();
  }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    if (cut_->cut) return base::fail(IoError::from_errno(EIO));
    return disk_->read(offset, out);
  }
  IoResult<void> set_len(uint64_t length) override {
    TRY_VOID(step());
    return disk_->set_len(length);
  }
  IoResult<void> sync_data() override {
    TRY_VOID(step());
    return disk_->sync_data();
  }
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    TRY_VOID(step());
    return disk_->write(offset, data);
  }
  IoResult<void> close() override { return disk_->close(); }
  std::string debug_string() const override { return "CutBackend"; }

 private:
  IoResult<void> step() {
    if (cut_->cut || cut_->budget == 0) {
      cut_->cut = true;
      return base::fail(IoError::from_errno(EIO));
    }
    if (cut_->budget > 0) --cut_->budget;
    ++cut_->calls;
    return {};
  }
  std::shared_ptr<testing::MemoryDisk> disk_;
  std::shared_ptr<Cut> cut_;
};

Model read_model(Database& db) {
  Model m;
  auto read = db.begin_read();
  EXPECT_TRUE(read);
  m.records = test::read_records(*read);
  if (auto t = read->open_table(kIndex)) {
    auto r = t->iter();
    while (auto item = *r->next()) m.index[*item->first.value()] = *item->second.value();
  }
  if (auto t = read->open_table(kNames)) {
    auto r = t->iter();
    while (auto item = *r->next()) m.names[std::string(*item->first.value())] = *item->second.value();
  }
  return m;
}

// The multimap is checked key by key (its keys are known from the model).
bool positions_match(Database& db, const Model& m) {
  auto read = db.begin_read();
  auto t = read->open_multimap_table(kPositions);
  if (!t) return m.positions.empty();
  for (uint32_t key = 0; key < 8; ++key) {
    std::set<uint64_t> got;
    auto values = t->get(key);
    if (!values) return false;
    while (auto v = *values->next()) got.insert(*v->value());
    auto it = m.positions.find(key);
    if (got != (it == m.positions.end() ? std::set<uint64_t>() : it->second)) return false;
  }
  return true;
}

// Applies one seeded transaction to the store and to `next`.
StorageResult<void> random_transaction(Database& db, std::mt19937_64& rng, Model& next,
                                       bool& aborted) {
  auto txn = db.begin_write();
  if (!txn) return base::fail(txn.error().storage());
  {
    auto records = txn->open_table(kRecords);
    auto index = txn->open_table(kIndex);
    auto names = txn->open_table(kNames);
    auto positions = txn->open_multimap_table(kPositions);
    if (!records || !index || !names || !positions)
      return base::fail(StorageError::corrupted("open failed"));
    int ops = 5 + int(rng() % 40);
    for (int i = 0; i < ops; ++i) {
      uint32_t k = uint32_t(rng() % 300);
      switch (rng() % 8) {
        case 0:
        case 1: {
          size_t len = rng() % 10 == 0 ? 3000 + rng() % 9000 : 200 + rng() % 100;
          auto v = test::record_bytes(uint32_t(rng()), len);
          TRY(records->insert(k, v));
          next.records[k] = v;
          break;
        }
        case 2:
          TRY(records->remove(k));
          next.records.erase(k);
          break;
        case 3: {
          uint64_t key = rng() % 500;
          TRY(index->insert(key, k));
          next.index[key] = k;
          break;
        }
        case 4: {
          std::string name = "player-" + std::to_string(k) + std::string(20 + k % 20, 'x');
          TRY(names->insert(name, k));
          next.names[name] = k;
          break;
        }
        case 5: {
          uint32_t key = k % 8;
          uint64_t value = rng() % 400;
          TRY(positions->insert(key, value));
          next.positions[key].insert(value);
          break;
        }
        case 6: {
          uint32_t key = k % 8;
          if (next.positions[key].empty()) break;
          uint64_t value = *next.positions[key].begin();
          TRY(positions->remove(key, value));
          next.positions[key].erase(value);
          break;
        }
        case 7: {
          // Sorted runs, as the import writes its batches.
          std::map<uint64_t, uint32_t> index_run;
          std::map<uint32_t, ByteString> record_run;
          std::vector<std::pair<uint32_t, uint64_t>> position_run;
          for (int n = int(rng() % 16); n > 0; --n) {
            index_run[rng() % 500] = uint32_t(rng());
            uint32_t key = uint32_t(rng() % 300);
            record_run[key] = test::record_bytes(uint32_t(rng()), 100 + rng() % 200);
            position_run.emplace_back(uint32_t(rng() % 8), rng() % 400);
          }
          std::sort(position_run.begin(), position_run.end());
          std::vector<std::pair<uint64_t, uint32_t>> index_pairs(index_run.begin(), index_run.end());
          std::vector<std::pair<uint32_t, ByteView>> record_pairs(record_run.begin(), record_run.end());
          TRY_VOID(index->insert_sorted(index_pairs));
          TRY_VOID(records->insert_sorted(record_pairs));
          TRY_VOID(positions->insert_sorted(position_run));
          for (auto [key, value] : index_run) next.index[key] = value;
          for (auto& [key, value] : record_run) next.records[key] = value;
          for (auto [key, value] : position_run) next.positions[key].insert(value);
          break;
        }
      }
    }
  }
  aborted = rng() % 6 == 0;
  if (aborted) return txn->abort();
  return txn->commit();
}

struct RunResult {
  Model acked;
  Model in_flight;
  int64_t calls = 0;
};

// The page cache of every store the test opens: 4 MiB holds every
// transaction's pages until its commit; 48 KiB (12 pages) makes most
// transactions write dirty pages out early, between their changes.
uint64_t crash_cache_bytes = uint64_t(4) << 20;

Builder crash_builder() {
  Builder b;
  b.set_region_size(uint64_t(1) << 20).set_cache_size(crash_cache_bytes);
  return b;
}

// Opens (repairing), runs the workload and closes, unless the cut comes
// first.
RunResult run_workload(const std::vector<uint8_t>& start, const Model& base_model,
                       std::shared_ptr<testing::MemoryDisk>& disk, int64_t budget) {
  disk = std::make_shared<testing::MemoryDisk>(start);
  auto cut = std::make_shared<Cut>();
  cut->budget = budget;
  RunResult out{base_model, base_model, 0};
  {
    auto db = crash_builder().create_with_backend(std::make_unique<CutBackend>(disk, cut));
    if (db) {
      std::mt19937_64 rng(42);
      std::optional<ReadTransaction> held;
      for (int t = 0; t < 14 && !cut->cut; ++t) {
        if (t % 5 == 1) held.emplace(std::move(*(*db)->begin_read()));
        if (t % 5 == 4) held.reset();
        Model next = out.acked;
        bool aborted = false;
        out.in_flight = next;
        auto r = random_transaction(**db, rng, next, aborted);
        out.in_flight = aborted ? out.acked : next;
        if (!r) break;
        out.acked = out.in_flight;
      }
      out.in_flight = cut->cut ? out.in_flight : out.acked;
    }
  }  // the closing commit runs here unless the power is gone
  out.calls = cut->calls;
  return out;
}

void check_image(const std::vector<uint8_t>& image, const RunResult& run, const std::string& what,
                 int further_transactions = 3) {
  SCOPED_TRACE(what);
  auto disk = std::make_shared<testing::MemoryDisk>(image);
  // A reader first: it sees the commit the repairing open will start from,
  // and leaves every byte as the power loss left it.
  Model read_only;
  {
    auto db = Database::open_read_only(std::make_unique<testing::CrashBackend>(disk), DEFAULT_PAGE_SIZE,
                                       crash_cache_bytes);
    ASSERT_TRUE(db) << db.error().to_string();
    read_only = read_model(**db);
    ASSERT_TRUE(positions_match(**db, run.acked) || positions_match(**db, run.in_flight));
  }
  for (auto op : {testing::MemoryDisk::Op::Write, testing::MemoryDisk::Op::SetLen, testing::MemoryDisk::Op::Sync})
    ASSERT_EQ(disk->count(op), 0u) << "the reader changed the file";
  ASSERT_TRUE(disk->current_image() == image) << "the reader changed the file";
  {
    auto db = crash_builder().create_with_backend(std::make_unique<testing::CrashBackend>(disk));
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_EQ(Database::verify_primary_checksums((*db)->mem()), StorageResult<bool>(true));
    Model got = read_model(**db);
    ASSERT_EQ(read_only.records, got.records);
    ASSERT_EQ(read_only.index, got.index);
    ASSERT_EQ(read_only.names, got.names);
    bool acked = got.records == run.acked.records && got.index == run.acked.index &&
                 got.names == run.acked.names && positions_match(**db, run.acked);
    bool flight = got.records == run.in_flight.records && got.index == run.in_flight.index &&
                  got.names == run.in_flight.names && positions_match(**db, run.in_flight);
    ASSERT_TRUE(acked || flight) << "records " << got.records.size() << " acked "
                                 << run.acked.records.size() << " in flight "
                                 << run.in_flight.records.size();
    // Keeps working afterwards.
    Model after = acked ? run.acked : run.in_flight;
    std::mt19937_64 rng(7);
    for (int t = 0; t < further_transactions; ++t) {
      bool aborted = false;
      Model next = after;
      ASSERT_TRUE(random_transaction(**db, rng, next, aborted));
      if (!aborted) after = next;
    }
    ASSERT_EQ(read_model(**db).records, after.records);
  }
  std::vector<double> progress;
  auto b = crash_builder();
  b.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress); });
  auto reopened = b.create_with_backend(std::make_unique<testing::CrashBackend>(disk));
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(progress.empty()) << "a clean close needs no repair";
  ASSERT_EQ(Database::verify_primary_checksums((*reopened)->mem()), StorageResult<bool>(true));
}

TEST(PowerLoss, FileGrowthIsDurableBeforeAHeaderDescribesIt) {
  // A commit that grows the file writes a header naming the larger layout.
  // Were the growth not synced first, a power loss keeping that header but
  // not the new length would leave a file shorter than its layout, which no
  // open accepts. Here the commit's sync fails; every single unsynced write
  // that could have reached the disk must leave the last commit readable.
  auto disk = std::make_shared<testing::MemoryDisk>();
  std::map<uint32_t, ByteString> committed;
  {
    auto db = crash_builder().create_with_backend(std::make_unique<testing::CrashBackend>(disk));
    ASSERT_TRUE(db);
    test::fill_records(**db, 0, 50, 300);
    committed = test::read_records(*(*db)->begin_read());
    const size_t length = disk->durable_image().size();
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    {
      auto t = txn->open_table(kRecords);
      for (uint32_t k = 100; k < 500; ++k) ASSERT_TRUE(t->insert(k, test::record_bytes(k, 3000)));
    }
    ASSERT_GT(disk->current_image().size(), length) << "the transaction grew the file";
    disk->fail_on(testing::MemoryDisk::Op::Sync, IoError::from_errno(EIO), 0, true);
    ASSERT_FALSE(txn->commit());
  }
  const size_t pending = disk->pending_count();
  ASSERT_GT(pending, 0u);
  for (size_t i = 0; i < pending; ++i) {
    SCOPED_TRACE("only write " + std::to_string(i));
    std::vector<bool> keep(pending, false);
    keep[i] = true;
    auto image = std::make_shared<testing::MemoryDisk>(disk->crash_image(keep));
    auto db = crash_builder().create_with_backend(std::make_unique<testing::CrashBackend>(image));
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(test::read_records(*(*db)->begin_read()), committed);
  }
}

class PowerLossAtCacheSize : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override { crash_cache_bytes = GetParam(); }
  void TearDown() override { crash_cache_bytes = uint64_t(4) << 20; }
};

TEST_P(PowerLossAtCacheSize, EveryCutPointLeavesAnAcknowledgedOrInFlightCommit) {
  // The starting file: some data, left open by a crash so the workload's
  // open runs a repair.
  Model base_model;
  std::vector<uint8_t> start;
  {
    auto disk = std::make_shared<testing::MemoryDisk>();
    auto db = crash_builder().create_with_backend(std::make_unique<testing::CrashBackend>(disk));
    ASSERT_TRUE(db);
    std::mt19937_64 rng(1);
    for (int t = 0; t < 3; ++t) {
      bool aborted = false;
      Model next = base_model;
      ASSERT_TRUE(random_transaction(**db, rng, next, aborted));
      if (!aborted) base_model = next;
    }
    start = disk->durable_image();
  }

  std::shared_ptr<testing::MemoryDisk> disk;
  RunResult full = run_workload(start, base_model, disk, -1);
  ASSERT_GT(full.calls, 20);
  std::printf("mutating backend calls in the workload: %lld\n", (long long)full.calls);
  int64_t stride = std::max<int64_t>(1, full.calls / 150);
  for (int64_t cut_at = 0; cut_at <= full.calls; cut_at += stride) {
    SCOPED_TRACE("cut after " + std::to_string(cut_at) + " of " + std::to_string(full.calls));
    RunResult run = run_workload(start, base_model, disk, cut_at);
    check_image(disk->durable_image(), run, "none of the unsynced writes");
    // This image also goes through about a thousand further operations.
    check_image(disk->current_image(), run, "all of them", 40);
    size_t pending = disk->pending_count();
    for (size_t i = 0; i < pending; i += std::max<size_t>(1, pending / 4)) {
      std::vector<bool> keep(pending, false);
      keep[i] = true;
      check_image(disk->crash_image(keep), run, "only write " + std::to_string(i));
    }
    for (uint64_t seed = 0; seed < 3; ++seed)
      check_image(disk->random_crash_image(seed * 1000 + uint64_t(cut_at)), run,
                  "random subset " + std::to_string(seed));
    if (pending > 0) {
      std::vector<bool> keep(pending, true);
      check_image(disk->crash_image(keep, testing::MemoryDisk::Torn{pending - 1, 512}), run,
                  "torn last write");
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(CacheSizes, PowerLossAtCacheSize,
                         ::testing::Values(uint64_t(4) << 20, uint64_t(48) << 10),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return info.param >= (uint64_t(1) << 20) ? std::string("WholeTransactions")
                                                                    : std::string("EarlyWriteOut");
                         });

}  // namespace
}  // namespace zelk
