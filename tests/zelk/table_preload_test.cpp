// The repair's read-ahead against the page-by-page walks it stands in for:
// on intact and on damaged files, the verification answers, the visitor
// calls (order and paths) and the errors must be exactly those of the walks.
#include "zelk/table_preload.h"

#include <gtest/gtest.h>

#include <random>

#include "store_test_util.h"

namespace zelk {
namespace {

using test::kIndex;
using test::kNames;
using test::kPositions;
using test::kRecords;

// A store with every kind of table: fixed and variable keys, a three-level
// table, and a multimap whose value sets are inline for some keys and
// sub-trees of several levels for others. The image is taken while the
// store is open, as after a crash.
std::vector<uint8_t> crashed_store() {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  for (uint32_t batch = 0; batch < 4; ++batch) {
    auto txn = db->begin_write();
    {
      auto records = txn->open_table(kRecords);
      auto index = txn->open_table(kIndex);
      auto names = txn->open_table(kNames);
      auto positions = txn->open_multimap_table(kPositions);
      for (uint32_t k = batch * 1000; k < (batch + 1) * 1000; ++k) {
        EXPECT_TRUE(records->insert(k, test::record_bytes(k, 150 + k % 150)));
        EXPECT_TRUE(index->insert(uint64_t(k) * 0x9e3779b97f4a7c15ull, k));
        EXPECT_TRUE(names->insert("player " + std::to_string(k * 7919 % 100003), k));
        EXPECT_TRUE(positions->insert(k % 50, uint64_t(k)));
        if (k % 500 == 0) {
          for (uint64_t v = 0; v < 600; ++v) EXPECT_TRUE(positions->insert(7, v * 4000 + k));
        }
      }
    }
    EXPECT_TRUE(txn->commit());
  }
  return disk->durable_image();
}

// Everything the walks of one table tree produce, as text: the answer of
// the verification and every visitor call with its path, then the walk's
// result. `fail_at` makes the visitor fail at that call, as the repair's
// marking does for a page referenced twice.
std::string walks(const std::shared_ptr<TransactionalMemory>& mem,
                  std::optional<BtreeHeader> root, const PreloadedTables* preloaded,
                  size_t fail_at) {
  std::string out;
  auto tree = TableTree::create(root, CacheHint::CheckWriteBuffer, fake_transaction_guard(), mem);
  if (!tree) return "create: " + tree.error().to_string();
  auto verified = tree->verify_checksums(preloaded);
  out += verified ? (*verified ? "verified\n" : "not verified\n")
                  : "verify error: " + verified.error().to_string() + "\n";
  size_t calls = 0;
  auto visited = tree->visit_all_pages(
      [&](const std::vector<PageNumber>& path) -> StorageResult<void> {
        if (++calls == fail_at) return base::fail(StorageError::corrupted("visitor stop"));
        for (PageNumber p : path) out += p.debug_string() + " ";
        out += "\n";
        return {};
      },
      preloaded);
  out += visited ? "walked\n" : "walk error: " + visited.error().to_string() + "\n";
  return out;
}

struct Store {
  std::shared_ptr<TransactionalMemory> mem;
  explicit Store(const std::vector<uint8_t>& image) {
    auto opened = TransactionalMemory::create(
        std::make_unique<testing::CrashBackend>(std::make_shared<testing::MemoryDisk>(image)),
        false, DEFAULT_PAGE_SIZE, uint64_t(1) << 20, uint64_t(16) << 20);
    if (opened) mem = std::move(*opened);
  }
  std::vector<InternalTableDefinition> tables() const {
    std::vector<InternalTableDefinition> out;
    for (const auto& root : {mem->get_data_root(), mem->get_system_root()}) {
      auto tree = TableTree::create(root, CacheHint::CheckWriteBuffer, fake_transaction_guard(), mem);
      if (!tree) continue;
      auto definitions = tree->definitions();
      if (definitions) out.insert(out.end(), definitions->begin(), definitions->end());
    }
    return out;
  }
};

// The usual grouping, and one read per page (which also spreads a small
// file's pages over all the threads).
const PreloadReads kReadings[] = {PreloadReads{}, PreloadReads{0, DEFAULT_PAGE_SIZE}};

TEST(PreloadedTables, IntactFileIsLoadedCleanAndWalksTheSame) {
  auto image = crashed_store();
  Store s(image);
  ASSERT_TRUE(s.mem);
  auto tables = s.tables();
  ASSERT_GE(tables.size(), 6u);
  for (const PreloadReads& reads : kReadings) {
    SCOPED_TRACE(reads.limit);
    PreloadedTables preloaded = PreloadedTables::load(*s.mem, tables, reads);
    for (const auto& t : tables) EXPECT_TRUE(preloaded.clean(t));
    EXPECT_GT(preloaded.pages_loaded(), 300u);
    if (reads.join_gap == 0) {
      EXPECT_EQ(preloaded.bytes_read(), preloaded.pages_loaded() * DEFAULT_PAGE_SIZE);
    }
    for (const auto& root : {s.mem->get_data_root(), s.mem->get_system_root()}) {
      for (size_t fail_at : {size_t(0), size_t(1), size_t(40), size_t(333)}) {
        SCOPED_TRACE(fail_at);
        std::string expected = walks(s.mem, root, nullptr, fail_at);
        EXPECT_EQ(walks(s.mem, root, &preloaded, fail_at), expected);
      }
    }
  }
  PreloadedTables preloaded = PreloadedTables::load(*s.mem, tables);
  // Every page visited once, as the repair's marking needs.
  std::string all = walks(s.mem, s.mem->get_data_root(), &preloaded, 0);
  EXPECT_NE(all.find("verified\n"), std::string::npos);
}

// Damage at random places: bit flips in pages, pages zeroed, the file cut
// short. Whatever the read-ahead makes of it, the answers are the walks'.
TEST(PreloadedTables, DamagedFilesGiveTheWalksOwnAnswers) {
  auto image = crashed_store();
  std::mt19937_64 rng(17);
  size_t unclean = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    auto damaged = image;
    switch (trial % 4) {
      case 0:
        for (int i = 0; i < 1 + int(rng() % 8); ++i)
          damaged[4096 + rng() % (damaged.size() - 4096)] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1: {
        size_t page = 1 + rng() % (damaged.size() / 4096 - 1);
        std::fill_n(damaged.begin() + ptrdiff_t(page * 4096), 4096, uint8_t(0));
        break;
      }
      case 2: {
        // A child pointer of some branch redirected to another page.
        size_t page = 1 + rng() % (damaged.size() / 4096 - 1);
        if (damaged[page * 4096] == BRANCH) damaged[page * 4096 + 8 + 16 * 2 + 1] ^= 0x01;
        damaged[4096 + rng() % (damaged.size() - 4096)] ^= 0x10;
        break;
      }
      default:
        damaged.resize(damaged.size() - 4096 * (1 + rng() % 64));
    }
    Store s(damaged);
    if (!s.mem) continue;
    auto tables = s.tables();
    PreloadedTables preloaded = PreloadedTables::load(*s.mem, tables, kReadings[trial % 2]);
    for (const auto& t : tables) unclean += !preloaded.clean(t);
    for (const auto& root : {s.mem->get_data_root(), s.mem->get_system_root()}) {
      for (size_t fail_at : {size_t(0), size_t(25)}) {
        std::string expected = walks(s.mem, root, nullptr, fail_at);
        ASSERT_EQ(walks(s.mem, root, &preloaded, fail_at), expected);
      }
    }
  }
  EXPECT_GT(unclean, 10u) << "the damage must reach the tables";
}

// The repair itself over a crashed file: the same progress as always, every
// record back, and a second open finds nothing to repair.
TEST(PreloadedTables, RepairAfterCrashKeepsEveryRecord) {
  auto image = crashed_store();
  std::vector<double> progress;
  auto disk = std::make_shared<testing::MemoryDisk>(image);
  {
    auto b = test::small_builder();
    b.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress); });
    auto db = b.create_with_backend(std::make_unique<testing::CrashBackend>(disk));
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.9}));
    auto read = (*db)->begin_read();
    auto records = test::read_records(*read);
    ASSERT_EQ(records.size(), 4000u);
    for (auto& [k, v] : records) ASSERT_EQ(v, test::record_bytes(k, 150 + k % 150));
    auto positions = read->open_multimap_table(kPositions);
    EXPECT_EQ(positions->get(7)->remaining(), 80u + 8u * 600u);
    // The rebuilt allocators hand out only free pages: a batch of new
    // records keeps every old one intact.
    auto txn = (*db)->begin_write();
    {
      auto t = txn->open_table(kRecords);
      for (uint32_t k = 5000; k < 6000; ++k) ASSERT_TRUE(t->insert(k, test::record_bytes(k, 200)));
    }
    ASSERT_TRUE(txn->commit());
    auto after = test::read_records(*(*db)->begin_read());
    ASSERT_EQ(after.size(), 5000u);
    for (auto& [k, v] : after) ASSERT_EQ(v, test::record_bytes(k, k >= 5000 ? 200 : 150 + k % 150));
  }
  progress.clear();
  auto b = test::small_builder();
  b.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress); });
  auto again = b.create_with_backend(std::make_unique<testing::CrashBackend>(disk));
  ASSERT_TRUE(again);
  EXPECT_TRUE(progress.empty());
}

}  // namespace
}  // namespace zelk
