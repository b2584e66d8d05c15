// A store failure in the middle of an import: the batches committed before
// it stay, with `meta` counting exactly them; the failing batch leaves
// nothing behind.
#include <cerrno>

#include <gtest/gtest.h>

#include "store/internal/tables.h"
#include "support/crash_backend.h"
#include "support/db_internals.h"
#include "test_support.h"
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
  auto db = store::DbInternals::from_store(std::move(*store));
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
  auto txn = store::DbInternals::store(*db).begin_read().value();
  auto meta = txn.open_table(tables::kMeta).value();
  EXPECT_EQ(meta.get("next_game_id").value()->value().value(), 2 * kBatch);
  EXPECT_TRUE(testing::consistent(*db));
}

// The next batch is read while a batch is written, and its games are
// reported as they are read: when the second batch's commit fails, the
// callback has heard of game 500, which lies in the third batch, yet the
// import ends with the commit's error and only the first batch stays.
TEST(ImportFault, FailedCommitEndsTheImportWhateverWasReadMeanwhile) {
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
  {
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
    EXPECT_EQ(calls, std::vector<uint32_t>{500});
  }
  auto reopened = std::make_shared<MemoryDisk>(disk->durable_image());
  auto db = open_on(reopened);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->stats()->games, kBatch);
  EXPECT_TRUE(testing::consistent(*db));
}

// A full disk in the middle of an import: whichever write or sync meets it,
// and however the store's later refusals word it ("Previous I/O error"),
// the handle knows the failure and names it in the system's words.
TEST(ImportFault, AFullDiskIsNamedInTheSystemsWords) {
  const std::string text = testing::random_games(300, 23, 10);
  const zelk::IoError full = zelk::IoError::from_errno(ENOSPC);
  for (MemoryDisk::Op op : {MemoryDisk::Op::Write, MemoryDisk::Op::Sync}) {
    SCOPED_TRACE(op == MemoryDisk::Op::Write ? "a write fails" : "a sync fails");
    auto disk = std::make_shared<MemoryDisk>();
    auto db = open_on(disk);
    ASSERT_TRUE(db);
    testing::import_text(*db, text.substr(0, text.find("[White", text.size() / 3)), 50);
    EXPECT_FALSE(db->write_failed());
    EXPECT_EQ(db->write_failure(), std::nullopt);

    disk->fail_on(op, full, 0, true);
    pgn::MemorySource source(text);
    auto stats = db->import_batched(source, 100, nullptr);
    ASSERT_FALSE(stats.has_value());
    EXPECT_TRUE(db->write_failed());
    EXPECT_EQ(db->write_failure(), "No space left on device");
    EXPECT_EQ(db->failure_text(stats.error()), "schrijven naar de database mislukt: No space left on device");
    // A later change is refused without the cause; the handle still has it.
    auto later = db->update_meta(0, core::GameMeta{});
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().to_string(), "Previous I/O error occurred. Please close and re-open the database.");
    EXPECT_EQ(db->failure_text(later.error()), "schrijven naar de database mislukt: No space left on device");
  }
}

// An error that is no failed write keeps its own text.
TEST(ImportFault, OtherFailuresKeepTheirText) {
  auto db = open_on(std::make_shared<MemoryDisk>());
  ASSERT_TRUE(db);
  const Error query = Error::query("bad");
  EXPECT_EQ(db->failure_text(query), query.to_string());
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
  auto db = store::DbInternals::from_store(std::move(*store));
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(again->count(MemoryDisk::Op::Write), writes);
  EXPECT_EQ(again->count(MemoryDisk::Op::Sync), syncs);
}

}  // namespace
}  // namespace store
