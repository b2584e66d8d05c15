// Process crash: a child process commits numbered batches and reports each
// acknowledged commit through a pipe; the parent kills it with SIGKILL at a
// random moment (during open and repair, between and inside commits, or in
// the closing commit). Each reopen must hold the acknowledged batch or the
// next one, nothing else; so must a read-only open before it, which leaves
// the file's bytes as the kill left them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "store_test_util.h"
#include "support/files.h"
#include "zelk/tree_store/page_store/header.h"

namespace zelk {
namespace {

constexpr uint32_t kBatchSize = 50;

// Batch b stores keys [b * 50, b * 50 + 50) and sets key 0xFFFFFFFF of the
// index table to b.
[[noreturn]] void child(const std::string& path, int report_fd, uint32_t first_batch,
                        uint32_t batches) {
  auto db = Database::builder().set_cache_size(uint64_t(8) << 20).create(path);
  if (!db) _exit(2);
  for (uint32_t b = first_batch; b < first_batch + batches; ++b) {
    auto txn = (*db)->begin_write();
    if (!txn) _exit(3);
    {
      auto records = txn->open_table(test::kRecords);
      auto index = txn->open_table(test::kIndex);
      for (uint32_t k = b * kBatchSize; k < (b + 1) * kBatchSize; ++k)
        if (!records->insert(k, test::record_bytes(k, 250))) _exit(4);
      if (!index->insert(0xFFFFFFFFull, b)) _exit(4);
    }
    if (!txn->commit()) _exit(5);
    if (::write(report_fd, &b, sizeof b) != sizeof b) _exit(6);
  }
  db->reset();  // the closing commit
  _exit(0);
}

// The last batch the index table names; -1 before the first.
int64_t stored_batch(const Database& db) {
  auto read = db.begin_read();
  EXPECT_TRUE(read) << read.error().to_string();
  if (!read) return -1;
  if (auto index = read->open_table(test::kIndex)) {
    if (auto v = index->get(0xFFFFFFFFull); v && *v) return *(*v)->value();
  }
  return -1;
}

TEST(ProcessCrash, KilledWriterLeavesAcknowledgedOrNextBatch) {
  test::TempDir dir;
  std::string path = dir.file("store.zelk");
  std::mt19937 rng(5);
  int64_t acknowledged = -1;
  uint32_t next_batch = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(path, fds[1], next_batch, 40);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    uint32_t b;
    while (::read(fds[0], &b, sizeof b) == sizeof b) acknowledged = b;
    ::close(fds[0]);

    // A reader first: it sees the acknowledged batch or the next one, as
    // the repairing open below will, and leaves the file as the kill did.
    const std::string before = test_support::read_file(path);
    int64_t read_only_stored = -2;
    {
      auto reader = Database::builder().open_read_only(path);
      if (reader) {
        read_only_stored = stored_batch(**reader);
      } else {
        // Only before anything was stored may there be no store to read.
        ASSERT_LT(acknowledged, 0) << reader.error().to_string();
      }
    }
    ASSERT_TRUE(test_support::read_file(path) == before) << "the reader changed the file";

    auto db = Database::builder().create(path);
    if (!db && acknowledged < 0 && db.error().to_string() == "I/O error: not a store file") {
      // Killed while creating the file, before its signature was written:
      // nothing was ever stored, and the file stays refused until it is
      // removed, as a user would.
      std::ifstream in(path, std::ios::binary);
      std::array<char, 9> head{};
      in.read(head.data(), head.size());
      ASSERT_FALSE(std::equal(head.begin(), head.end(), MAGICNUMBER.begin()));
      ASSERT_TRUE(std::filesystem::remove(path));
      continue;
    }
    ASSERT_TRUE(db) << db.error().to_string();
    auto read = (*db)->begin_read();
    const int64_t stored = stored_batch(**db);
    ASSERT_TRUE(stored == acknowledged || stored == acknowledged + 1)
        << "stored " << stored << " acknowledged " << acknowledged;
    if (read_only_stored != -2) {
      ASSERT_EQ(read_only_stored, stored);
    }
    auto records = test::read_records(*read);
    ASSERT_EQ(records.size(), size_t(stored + 1) * kBatchSize);
    for (auto& [k, v] : records) ASSERT_EQ(v, test::record_bytes(k, 250));
    acknowledged = stored;
    next_batch = uint32_t(stored + 1);
  }
}

}  // namespace
}  // namespace zelk
