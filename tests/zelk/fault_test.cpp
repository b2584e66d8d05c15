#include <gtest/gtest.h>

#include <cerrno>

#include "store_test_util.h"

namespace zelk {
namespace {

using Op = testing::MemoryDisk::Op;

struct FaultCase {
  Op op;
  int error;
  const char* name;
};

// An injected failure at a write, a sync or a resize: the call that meets it
// returns Io, every later write gets PreviousIo, and a reopen repairs the
// file to the last acknowledged commit (or, for what reached the disk
// before a failed sync, possibly the failed one).
TEST(Faults, InjectedIoErrorsAreStickyAndRepairedOnReopen) {
  const FaultCase cases[] = {
      {Op::Write, EIO, "write EIO"},     {Op::Write, ENOSPC, "write ENOSPC"},
      {Op::Sync, EIO, "sync EIO"},       {Op::Sync, ENOSPC, "sync ENOSPC"},
      {Op::SetLen, EIO, "resize EIO"},   {Op::SetLen, ENOSPC, "resize ENOSPC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<testing::MemoryDisk>();
    auto db = test::open_on(disk);
    ASSERT_TRUE(db);
    test::fill_records(*db, 0, 100, 200);
    disk->fail_on(c.op, IoError::from_errno(c.error));

    // Enough data that the file must grow (resize) and pages get written.
    std::optional<StorageError> first_error;
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn);
      {
        auto t = txn->open_table(test::kRecords);
        for (uint32_t k = 1000; k < 5000 && !first_error; ++k) {
          auto r = t->insert(k, test::record_bytes(k, 300));
          if (!r) first_error = r.error();
        }
      }
      auto committed = txn->commit();
      if (!first_error) {
        ASSERT_FALSE(committed);
        first_error = committed.error();
      }
    }
    EXPECT_EQ(first_error->kind(), StorageError::Kind::Io) << first_error->to_string();
    EXPECT_EQ(first_error->os_error(), c.error);

    auto next = db->begin_write();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().to_string(),
              "Previous I/O error occurred. Please close and re-open the database.");
    disk->clear_failures();
    db.reset();

    for (bool durable : {true, false}) {
      auto image = durable ? disk->durable_image() : disk->current_image();
      auto copy = std::make_shared<testing::MemoryDisk>(image);
      std::vector<double> seen;
      auto b = test::small_builder();
      b.set_repair_callback([&](RepairSession& s) { seen.push_back(s.progress); });
      auto reopened = b.create_with_backend(std::make_unique<testing::CrashBackend>(copy));
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      EXPECT_FALSE(seen.empty()) << "the reopen repairs";
      auto read = (*reopened)->begin_read();
      auto records = test::read_records(*read);
      if (durable || c.op != Op::Sync) {
        EXPECT_EQ(records.size(), 100u);
      } else {
        EXPECT_TRUE(records.size() == 100u || records.size() == 4100u) << records.size();
      }
      ASSERT_TRUE(Database::verify_primary_checksums((*reopened)->mem()).value_or(false));
      test::fill_records(**reopened, 7000, 200, 100);
    }
  }
}

}  // namespace
}  // namespace zelk
