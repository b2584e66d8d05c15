// A store failure in the middle of an import: the batches committed before
// it stay, with `meta` counting exactly them; the failing batch leaves
// nothing behind.
#include <gtest/gtest.h>

#include "store/tables.h"
#include "test_support.h"
#include "support/crash_backend.h"
#include "zelk/zelk.h"

namespace store {
namespace {

using zelk::testing::CrashBackend;
using zelk::testing::MemoryDisk;

std::shared_ptr<Db> open_on(std::shared_ptr<MemoryDisk> disk) {
  auto store = zelk::Database::builder().create_with_backend(std::make_unique<CrashBackend>(disk));
  if (!store) {
    ADD_FAILURE() << store.error().to_string();
    return nullptr;
  }
  auto db = Db::from_store(std::move(*store));
  if (!db) ADD_FAILURE() << db.error().to_string();
  return db ? *db : nullptr;
}

TEST(ImportFault, FailureInTheThirdBatchKeepsTheFirstTwo) {
  constexpr uint32_t kBatch = 20;
  const std::string text = testing::random_games(3 * kBatch, 21, 10);

  // How many syncs two batch commits take.
  size_t two_batches;
  {
    auto disk = std::make_shared<MemoryDisk>();
    auto db = open_on(disk);
    ASSERT_TRUE(db);
    size_t before = disk->count(MemoryDisk::Op::Sync);
    testing::import_text(*db, text.substr(0, text.find("[White", text.size() / 3 * 2)), kBatch);
    two_batches = disk->count(MemoryDisk::Op::Sync) - before;
    ASSERT_EQ(db->stats()->games, 2 * kBatch);
  }

  auto disk = std::make_shared<MemoryDisk>();
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db);
    disk->fail_on(MemoryDisk::Op::Sync, zelk::IoError::from_errno(5), two_batches, true);
    pgn::MemorySource source(text);
    auto stats = db->import_batched(source, kBatch, nullptr);
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().kind(), Error::Kind::Db);
  }
  auto reopened = std::make_shared<MemoryDisk>(disk->durable_image());
  auto db = open_on(reopened);
  ASSERT_TRUE(db);
  DbStats st = db->stats().value();
  EXPECT_EQ(st.games, 2 * kBatch);
  auto txn = db->store().begin_read().value();
  auto meta = txn.open_table(tables::kMeta).value();
  EXPECT_EQ(meta.get("next_game_id").value()->value().value(), 2 * kBatch);
  EXPECT_TRUE(testing::consistent(*db));
}

// The next batch is prepared while a batch is written, but its games count
// as read only once that write has committed: when the second batch's
// commit fails, the progress callback never hears of game 500, which lies
// in the third batch.
TEST(ImportFault, FailedCommitEndsProgressAtItsBatch) {
  constexpr uint32_t kBatch = 200;
  const std::string text = testing::random_games(1000, 22, 4);
  size_t one_batch;
  {
    auto disk = std::make_shared<MemoryDisk>();
    auto db = open_on(disk);
    ASSERT_TRUE(db);
    size_t before = disk->count(MemoryDisk::Op::Sync);
    testing::import_text(*db, text.substr(0, text.find("[White", text.size() / 5)), kBatch);
    one_batch = disk->count(MemoryDisk::Op::Sync) - before;
    ASSERT_EQ(db->stats()->games, kBatch);
  }
  auto disk = std::make_shared<MemoryDisk>();
  auto db = open_on(disk);
  ASSERT_TRUE(db);
  disk->fail_on(MemoryDisk::Op::Sync, zelk::IoError::from_errno(5), one_batch, true);
  std::vector<uint32_t> calls;
  pgn::MemorySource source(text);
  auto stats = db->import_batched(source, kBatch, [&](uint32_t n) {
    calls.push_back(n);
    return true;
  });
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().kind(), Error::Kind::Db);
  EXPECT_TRUE(calls.empty());
}

// An up-to-date file is opened with read transactions only.
TEST(OpenOnDisk, UpToDateFileOpensWithoutWriting) {
  auto disk = std::make_shared<MemoryDisk>();
  { ASSERT_TRUE(open_on(disk)); }
  auto again = std::make_shared<MemoryDisk>(disk->durable_image());
  auto store = zelk::Database::builder().create_with_backend(std::make_unique<CrashBackend>(again));
  ASSERT_TRUE(store.has_value());
  const size_t writes = again->count(MemoryDisk::Op::Write);
  const size_t syncs = again->count(MemoryDisk::Op::Sync);
  auto db = Db::from_store(std::move(*store));
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(again->count(MemoryDisk::Op::Write), writes);
  EXPECT_EQ(again->count(MemoryDisk::Op::Sync), syncs);
}

}  // namespace
}  // namespace store
