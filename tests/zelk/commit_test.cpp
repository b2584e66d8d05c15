#include <gtest/gtest.h>

#include <algorithm>

#include "store_test_util.h"

namespace zelk {
namespace {

using test::kIndex;
using test::kRecords;

TEST(Commit, EmptyCommitCreatesPageListTablesAndAdvancesId) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  uint64_t before = *db->mem()->get_last_committed_transaction_id();
  auto txn = db->begin_write();
  uint64_t id = txn->transaction_id();
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(*db->mem()->get_last_committed_transaction_id(), id);
  EXPECT_GT(id, before);
  for (auto name : {"data_pages_unreachable", "data_pages_allocated", "system_pages_unreachable"})
    EXPECT_TRUE(test::system_table_exists(db->mem(), name)) << name;
}

TEST(Commit, FreedPagesAreRecordedInChunksAndReleasedAfterReaders) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  // Records loaded in key order fill their leaves: 6000 take some 460 pages.
  test::fill_records(*db, 0, 6000, 300);
  auto reader = db->begin_read();
  uint64_t snapshot = reader->id();

  // Rewriting every record frees every page of the table: hundreds of pages.
  auto txn = db->begin_write();
  uint64_t rewrite = txn->transaction_id();
  {
    auto t = txn->open_table(kRecords);
    for (uint32_t k = 0; k < 6000; ++k) ASSERT_TRUE(t->insert(k, test::record_bytes(k + 1, 300)));
  }
  ASSERT_TRUE(txn->commit());
  auto records = test::system_list_records(db->mem(), "data_pages_unreachable");
  std::vector<test::ListRecord> mine;
  for (auto& r : records)
    if (r.transaction == rewrite) mine.push_back(r);
  ASSERT_GE(mine.size(), 2u) << "over 400 freed pages need more than one record";
  size_t total = 0;
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].chunk, i);
    EXPECT_EQ(mine[i].stored_length, 3202u);
    EXPECT_EQ(mine[i].count, i + 1 < mine.size() ? 400u : mine[i].count);
    EXPECT_GT(mine[i].count, 0u);
    total += mine[i].count;
  }
  EXPECT_GT(total, 400u);
  EXPECT_TRUE(test::system_list_records(db->mem(), "data_pages_allocated").empty());

  // While the reader of the older snapshot lives, the record stays.
  test::fill_records(*db, 5000, 1, 10);
  records = test::system_list_records(db->mem(), "data_pages_unreachable");
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [&](auto& r) { return r.transaction == rewrite; }));
  EXPECT_EQ(db->tracker()->oldest_live_read_transaction(), snapshot);
  reader = base::fail(TransactionError(StorageError::previous_io()));

  // With no reader, a commit frees every earlier record but its own.
  test::fill_records(*db, 5001, 1, 10);
  uint64_t last = *db->mem()->get_last_committed_transaction_id();
  for (auto& r : test::system_list_records(db->mem(), "data_pages_unreachable"))
    EXPECT_EQ(r.transaction, last);
  EXPECT_TRUE(test::system_list_records(db->mem(), "data_pages_allocated").empty());
}

uint64_t free_pages(const std::shared_ptr<TransactionalMemory>& mem) {
  uint64_t n = 0;
  for (uint32_t r = 0; r < mem->layout().num_regions(); ++r) n += mem->free_pages_of_region(r);
  return n;
}

// Rewrites records 0..count with the bytes of `version`.
void rewrite_records(WriteTransaction& txn, uint32_t count, uint32_t version) {
  auto t = txn.open_table(kRecords);
  ASSERT_TRUE(t);
  for (uint32_t k = 0; k < count; ++k) ASSERT_TRUE(t->insert(k, test::record_bytes(k + version, 300)));
}

// A transaction that rewrites a whole table frees all of its pages. Once
// the commit that freed them is durable and no reader needs them, the next
// transaction builds its copies there, so repeated rewrites keep the file
// at the size of two copies; a transaction that aborts leaves them exactly
// as listed before it began.
TEST(Commit, PagesTheLastCommitFreedServeTheNextTransaction) {
  constexpr uint32_t kCount = 3000;  // some 230 pages of records
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  test::fill_records(*db, 0, kCount, 300);
  std::vector<uint64_t> lengths;
  for (uint32_t version = 1; version <= 6; ++version) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    rewrite_records(*txn, kCount, version);
    ASSERT_TRUE(txn->commit());
    lengths.push_back(db->mem()->layout().len());
  }
  // The first rewrite needs room for a second copy; every later one builds
  // its copy in the pages the one before it gave up.
  EXPECT_EQ(lengths.back(), lengths.front()) << lengths.front() << " .. " << lengths.back();

  const uint64_t free_before = free_pages(db->mem());
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    rewrite_records(*txn, kCount, 100);
    ASSERT_TRUE(txn->abort());
  }
  EXPECT_EQ(free_pages(db->mem()), free_before);

  // The pages of a snapshot a reader holds are not reused while it reads,
  // through any number of later rewrites.
  auto reader = db->begin_read();
  for (uint32_t version : {7u, 8u, 9u}) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    rewrite_records(*txn, kCount, version);
    ASSERT_TRUE(txn->commit());
  }
  auto old_records = test::read_records(*reader);
  ASSERT_EQ(old_records.size(), kCount);
  for (uint32_t k = 0; k < kCount; ++k) ASSERT_EQ(old_records[k], test::record_bytes(k + 6, 300)) << k;
  auto now = db->begin_read();
  auto records = test::read_records(*now);
  for (uint32_t k = 0; k < kCount; ++k) ASSERT_EQ(records[k], test::record_bytes(k + 9, 300)) << k;
  EXPECT_EQ(Database::verify_primary_checksums(db->mem()), StorageResult<bool>(true));
}

TEST(Commit, ClosingCommitSavesAllocatorStateAndNextCommitDeletesIt) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  test::open_on(disk).reset();
  {
    auto db = test::open_on(disk);
    test::fill_records(*db, 0, 2000, 250);
  }
  std::vector<double> progress;
  auto b = test::small_builder();
  b.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress); });
  auto db = b.create_with_backend(std::make_unique<testing::CrashBackend>(disk));
  ASSERT_TRUE(db);
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(test::system_table_exists((*db)->mem(), "allocator_state"));
  EXPECT_TRUE((*db)->mem()->used_two_phase_commit());
  test::fill_records(**db, 9000, 1, 10);
  EXPECT_FALSE(test::system_table_exists((*db)->mem(), "allocator_state"));
  EXPECT_FALSE((*db)->mem()->used_two_phase_commit());
  // The loaded state was right: the new pages did not overwrite old ones.
  auto read = (*db)->begin_read();
  auto all = test::read_records(*read);
  ASSERT_EQ(all.size(), 2001u);
  EXPECT_EQ(all[1999], test::record_bytes(1999, 250));
}

// Finds the page of the image that holds `needle` inside a leaf.
size_t find_leaf_with(const std::vector<uint8_t>& image, std::string_view needle) {
  auto it = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  if (it == image.end()) return SIZE_MAX;
  size_t page = size_t(it - image.begin()) / DEFAULT_PAGE_SIZE * DEFAULT_PAGE_SIZE;
  return image[page] == 1 ? page : SIZE_MAX;
}

TEST(Commit, FailedTreeChangeRefusesCommitAndRollsBack) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  {
    auto db = test::open_on(disk);
    test::fill_records(*db, 0, 10, 20);
  }
  // Damage the data table tree's leaf (it names the table "records").
  auto image = disk->durable_image();
  size_t leaf = find_leaf_with(image, "records");
  ASSERT_NE(leaf, SIZE_MAX);
  image[leaf + 2] = 0xff;
  image[leaf + 3] = 0xff;
  auto damaged = std::make_shared<testing::MemoryDisk>(image);
  auto db = test::open_on(damaged);
  ASSERT_TRUE(db);
  auto txn = db->begin_write();
  {
    auto index = txn->open_table(kIndex);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), TableError::Kind::Storage);
  }
  uint64_t before = *db->mem()->get_last_committed_transaction_id();
  auto committed = txn->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(*db->mem()->get_last_committed_transaction_id(), before);
  // The refusal rolled back: the store is not failed and takes new writers.
  EXPECT_TRUE(db->begin_write());
}

}  // namespace
}  // namespace zelk
