// A store opened for reading only: it shares the file with other readers
// and with no writer, never writes a byte (not at the open, not at the
// close, not for a file left open by a crash or damaged), reads what the
// repairing open would start from, refuses write transactions, and reads a
// table the file lacks as empty.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "store_test_util.h"
#include "support/files.h"

namespace zelk {
namespace {

using test::kIndex;
using test::kPositions;
using test::kRecords;
using testing::MemoryDisk;

// The image a crash leaves after `commits` committed transactions of ten
// records each (transaction t stores keys [10t, 10t + 10)), the last one
// not two-phase, nothing closed.
std::vector<uint8_t> crashed_after(int commits) {
  auto disk = std::make_shared<MemoryDisk>();
  auto db = test::open_on(disk);
  for (int t = 0; t < commits; ++t) test::fill_records(*db, uint32_t(10 * t), 10, 100);
  return disk->durable_image();
}

struct ReadOnlyOpen {
  base::Result<std::unique_ptr<Database>, DatabaseError> db;
  std::shared_ptr<MemoryDisk> disk;
};

ReadOnlyOpen open_read_only(const std::vector<uint8_t>& image) {
  auto disk = std::make_shared<MemoryDisk>(image);
  return {Database::open_read_only(std::make_unique<testing::CrashBackend>(disk), DEFAULT_PAGE_SIZE,
                                   uint64_t(16) << 20),
          disk};
}

// No write, length change or sync reached the disk, and its bytes are the
// image's.
void expect_untouched(const MemoryDisk& disk, const std::vector<uint8_t>& image) {
  EXPECT_EQ(disk.count(MemoryDisk::Op::Write), 0u);
  EXPECT_EQ(disk.count(MemoryDisk::Op::SetLen), 0u);
  EXPECT_EQ(disk.count(MemoryDisk::Op::Sync), 0u);
  EXPECT_TRUE(disk.current_image() == image) << "the file's bytes changed";
}

size_t leaf_holding(const std::vector<uint8_t>& image, const ByteString& needle) {
  auto it = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  EXPECT_NE(it, image.end());
  return size_t(it - image.begin()) / DEFAULT_PAGE_SIZE * DEFAULT_PAGE_SIZE;
}

// A file left open by a crash is read as its last good commit left it, by
// the commit-slot rules, in memory only: the damaged newest commit of a
// normal commit gives way to the one before; after a two-phase commit the
// damage refuses the open, as the repair would; and a reader's open and
// close leave the crash's bytes, with its "not closed cleanly" mark, as
// they were, so the next writing open still repairs.
TEST(ReadOnlyStore, ReadsTheLastGoodCommitOfACrashedFileWithoutWriting) {
  const std::vector<uint8_t> crashed = crashed_after(2);
  {
    ReadOnlyOpen o = open_read_only(crashed);
    ASSERT_TRUE(o.db) << o.db.error().to_string();
    EXPECT_EQ(test::read_records(*(*o.db)->begin_read()).size(), 20u);
    o.db->reset();
    expect_untouched(*o.disk, crashed);
    std::vector<double> progress;
    auto b = test::small_builder();
    b.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress); });
    ASSERT_TRUE(b.create_with_backend(std::make_unique<testing::CrashBackend>(o.disk)));
    EXPECT_FALSE(progress.empty()) << "the writing open after the reader no longer repairs";
  }

  std::vector<uint8_t> torn = crashed;
  torn[leaf_holding(torn, test::record_bytes(15, 100)) + 100] ^= 0x40;
  {
    ReadOnlyOpen o = open_read_only(torn);
    ASSERT_TRUE(o.db) << o.db.error().to_string();
    auto records = test::read_records(*(*o.db)->begin_read());
    EXPECT_EQ(records.size(), 10u) << "the damaged last commit gives way to the one before";
    EXPECT_EQ(records.count(15), 0u);
    o.db->reset();
    expect_untouched(*o.disk, torn);
  }

  // The commit that ends a repair is a two-phase one: damage to it is not
  // a torn commit, and nothing older may be shown instead.
  std::vector<uint8_t> damaged;
  {
    auto disk = std::make_shared<MemoryDisk>(crashed);
    auto db = test::open_on(disk);  // repairs, then is killed before its close
    ASSERT_TRUE(db);
    damaged = disk->durable_image();
  }
  damaged[leaf_holding(damaged, test::record_bytes(15, 100)) + 100] ^= 0x40;
  ReadOnlyOpen refused = open_read_only(damaged);
  ASSERT_FALSE(refused.db);
  EXPECT_EQ(refused.db.error().to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit");
  expect_untouched(*refused.disk, damaged);
}

// A reader never changes anything: its write transactions are refused,
// and a table the file does not hold reads as empty instead of being made
// (while a table of the other kind, or of other types, is still refused,
// and a writing open's reader still says the table does not exist).
TEST(ReadOnlyStore, RefusesWritesAndReadsAMissingTableAsEmpty) {
  auto disk = std::make_shared<MemoryDisk>();
  { test::fill_records(*test::open_on(disk), 0, 10, 100); }
  const std::vector<uint8_t> closed = disk->durable_image();
  ReadOnlyOpen o = open_read_only(closed);
  ASSERT_TRUE(o.db) << o.db.error().to_string();
  Database& db = **o.db;

  auto write = db.begin_write();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().to_string(), "I/O error: the database is open for reading only");

  auto read = db.begin_read();
  ASSERT_TRUE(read);
  EXPECT_EQ(test::read_records(*read).size(), 10u);
  auto index = read->open_table(kIndex);
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->len(), 0u);
  EXPECT_FALSE(*index->get(7));
  auto positions = read->open_multimap_table(kPositions);
  ASSERT_TRUE(positions) << positions.error().to_string();
  EXPECT_EQ(positions->len(), 0u);
  auto as_multimap = read->open_multimap_table(MultimapTableDefinition<uint32_t, Bytes>("records"));
  ASSERT_FALSE(as_multimap);
  EXPECT_EQ(as_multimap.error().to_string(), "records is not a multimap table");
  auto other_types = read->open_table(TableDefinition<uint64_t, Bytes>("records"));
  ASSERT_FALSE(other_types);

  o.db->reset();
  expect_untouched(*o.disk, closed);

  auto writer = test::open_on(o.disk);
  ASSERT_TRUE(writer);
  auto missing = writer->begin_read()->open_table(kIndex);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Table 'index' does not exist");
}

// Readers share a file; a writer and a reader exclude each other, so a
// reader never sees a file a writer changes under it. The program's open
// of its database refuses a reader, and is refused while one reads.
TEST(ReadOnlyStore, ReadersShareTheFileAndExcludeAWriter) {
  test::TempDir dir;
  const std::string path = dir.file("store.zelk");
  { test::fill_records(**Database::builder().create(path), 0, 5, 100); }
  const std::string closed = test_support::read_file(path);

  {
    auto first = Database::builder().open_read_only(path);
    auto second = Database::builder().open_read_only(path);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(test::read_records(*(*second)->begin_read()).size(), 5u);
    auto writer = Database::builder().open(path);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().to_string(), "Database already open. Cannot acquire lock.");
  }
  EXPECT_EQ(test_support::read_file(path), closed);

  auto writer = Database::builder().open(path);
  ASSERT_TRUE(writer) << writer.error().to_string();
  auto reader = Database::builder().open_read_only(path);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().to_string(), "Database already open. Cannot acquire lock.");
}

}  // namespace
}  // namespace zelk
