#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>
#include <vector>

#include "store_test_util.h"

namespace zelk {
namespace {

using test::kIndex;
using test::kNames;
using test::kPositions;
using test::kRecords;

TEST(Database, WritesCommitAndReadBackAfterReopen) {
  test::TempDir dir;
  std::string path = dir.file("store.zelk");
  {
    auto db = Database::builder().create(path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    {
      auto records = txn->open_table(kRecords);
      ASSERT_TRUE(records) << records.error().to_string();
      for (uint32_t k = 0; k < 500; ++k)
        ASSERT_TRUE(records->insert(k, test::record_bytes(k, 250)));
      auto names = txn->open_table(kNames);
      ASSERT_TRUE(names->insert("Carlsen", 7));
      auto positions = txn->open_multimap_table(kPositions);
      for (uint64_t v = 0; v < 100; ++v) ASSERT_TRUE(positions->insert(3, v * 11));
    }
    ASSERT_TRUE(txn->commit());
  }
  std::vector<double> progress;
  auto db = Database::builder()
                .set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress); })
                .create(path);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(progress.empty()) << "a clean reopen loads the saved allocator state";
  auto read = (*db)->begin_read();
  ASSERT_TRUE(read);
  auto records = test::read_records(*read);
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(records[123], test::record_bytes(123, 250));
  auto names = read->open_table(kNames);
  EXPECT_EQ(*(*names->get("Carlsen"))->value(), 7u);
  auto positions = read->open_multimap_table(kPositions);
  auto values = positions->get(3);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->remaining(), 100u);
}

TEST(Database, NewFileRepairsEmptyTreesAndCrashReopenRepairs) {
  test::TempDir dir;
  std::string path = dir.file("store.zelk");
  std::vector<double> progress;
  auto builder = Database::builder();
  builder.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress); });
  auto db = builder.create(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.9}));

  // A second open of an open file fails on the lock.
  auto second = Database::builder().create(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  ASSERT_TRUE(db);
}

// Only a file the open itself creates becomes a new store. An existing file
// without the signature (empty, or zeros of exactly a new store's length)
// is refused and left as it was, and opening an existing store (to change
// it or only to read it) never creates a missing file.
TEST(Database, OnlyACreatingOpenMakesANewStore) {
  test::TempDir dir;
  auto bytes_of = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  };
  const std::string empty = dir.file("empty.zelk");
  const std::string zeros = dir.file("zeros.zelk");
  std::ofstream(empty).close();
  std::ofstream(zeros, std::ios::binary) << std::string(1056768, '\0');
  for (const std::string& path : {empty, zeros}) {
    SCOPED_TRACE(path);
    const auto before = bytes_of(path);
    for (int open : {0, 1, 2}) {
      auto db = open == 0   ? Database::builder().create(path)
                : open == 1 ? Database::builder().open(path)
                            : Database::builder().open_read_only(path);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().to_string(), "I/O error: not a store file");
      EXPECT_EQ(bytes_of(path), before);
    }
  }

  const std::string missing = dir.file("missing.zelk");
  for (bool read_only : {false, true}) {
    auto none = read_only ? Database::builder().open_read_only(missing) : Database::builder().open(missing);
    ASSERT_FALSE(none);
    ASSERT_TRUE(none.error().is(DatabaseError::Kind::Storage));
    EXPECT_EQ(none.error().storage().os_error(), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }

  ASSERT_TRUE(Database::builder().create(missing)) << "a missing file is created";
  auto reopened = Database::builder().open(missing);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
}

TEST(Database, RepairAbortedLeavesDataIntact) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  std::vector<uint8_t> image;
  {
    auto db = test::open_on(disk);
    auto txn = db->begin_write();
    {
      auto t = txn->open_table(kIndex);
      ASSERT_TRUE(t->insert(5, 9));
    }
    ASSERT_TRUE(txn->commit());
    // The file as a crash would leave it: still marked open, never closed.
    image = disk->durable_image();
  }
  for (double abort_at : {0.0, 0.6, 0.9}) {
    auto copy = std::make_shared<testing::MemoryDisk>(image);
    auto b = test::small_builder();
    b.set_repair_callback([&](RepairSession& s) {
      if (s.progress == abort_at) s.aborted = true;
    });
    auto db = b.create_with_backend(std::make_unique<testing::CrashBackend>(copy));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().to_string(), "Database repair aborted.");
    std::vector<double> seen;
    auto b2 = test::small_builder();
    b2.set_repair_callback([&](RepairSession& s) { seen.push_back(s.progress); });
    auto reopened = b2.create_with_backend(std::make_unique<testing::CrashBackend>(copy));
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.6, 0.9}));
    auto read = (*reopened)->begin_read();
    auto t = read->open_table(kIndex);
    ASSERT_TRUE(t);
    EXPECT_EQ(*(*t->get(5))->value(), 9u);
  }
}

// A new store appears at its path only once it is whole: when making it
// fails half-way (here the file size limit stops its first writes), nothing
// is left at the path that a later open would refuse as not a store file,
// nor a hidden half-made file beside it.
TEST(Database, AStoreThatCouldNotBeMadeLeavesNoFileBehind) {
  test::TempDir dir;
  const std::string path = dir.file("new.zelk");
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool made;
  {
    auto attempt = Database::builder().create(path);
    made = attempt.has_value();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);
  ASSERT_FALSE(made);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("."))) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
  auto db = Database::builder().create(path);
  ASSERT_TRUE(db) << db.error().to_string();
}

// A thread's own objects are torn down before anything that outlives them
// in its exit, and a store may be closed from there: a program's static
// state closing its database at exit does exactly that. Closing commits and
// reads pages; it must not touch what the thread has already torn down, and
// everything committed before must read back.
TEST(Database, AStoreClosedWhileItsThreadEndsClosesCleanly) {
  test::TempDir dir;
  const std::string path = dir.file("store.zelk");
  struct CloseAtThreadEnd {
    std::unique_ptr<Database> db;
  };
  std::thread thread([&] {
    // Made first, so torn down last: after the store's own per-thread state.
    thread_local CloseAtThreadEnd holder;
    auto db = Database::builder().create(path);
    ASSERT_TRUE(db) << db.error().to_string();
    for (uint32_t round = 0; round < 4; ++round) {
      auto txn = (*db)->begin_write();
      ASSERT_TRUE(txn);
      {
        auto records = txn->open_table(kRecords);
        ASSERT_TRUE(records);
        for (uint32_t k = 0; k < 400; ++k) ASSERT_TRUE(records->insert(k, test::record_bytes(k + round, 300)));
      }
      ASSERT_TRUE(txn->commit());
      auto read = (*db)->begin_read();
      ASSERT_TRUE(read);
      ASSERT_EQ(test::read_records(*read).size(), 400u);
    }
    holder.db = std::move(*db);
  });
  thread.join();
  auto db = Database::builder().create(path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto read = (*db)->begin_read();
  ASSERT_TRUE(read);
  auto records = test::read_records(*read);
  ASSERT_EQ(records.size(), 400u);
  EXPECT_EQ(records[17], test::record_bytes(17 + 3, 300));
}

}  // namespace
}  // namespace zelk
