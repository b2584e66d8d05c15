/*
 * Damages store images on purpose and checks what opening or checking them then reports. A test
 * fills a store, copies its bytes, changes some of them, and passes the copy to open_image or, in
 * the last test, to check_store_file. Where one particular page is wanted, it is located by the
 * bytes it holds. When the copy is taken matters: while the database object lives it shows a store
 * left open, after its scope a closed one. The progress values tell which path ran: none for a
 * sound closed store, four for a finished repair, a lone 0.0 for a refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "store_test_util.h"
#include "zelk/store_check.h"

namespace zelk {
namespace {

using test::kRecords;

// The offset of the leaf page whose bytes hold `needle`.
size_t leaf_holding(const std::vector<uint8_t>& image, const ByteString& needle) {
  auto it = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  if (it == image.end()) return SIZE_MAX;
  // Integer division rounds the match down to its page: with 4096-byte pages, a match at 9000
  // gives 8192.
  return size_t(it - image.begin()) / DEFAULT_PAGE_SIZE * DEFAULT_PAGE_SIZE;
}

// Reads every record, stopping quietly at the first error (damaged files).
void read_all_quietly(Database& db) {
  auto read = db.begin_read();
  if (!read) return;
  auto table = read->open_table(kRecords);
  if (!table) return;
  auto range = table->iter();
  if (!range) return;
  while (true) {
    auto item = range->next();
    // The first test catches a read error, the second the end of the range.
    if (!item || !*item) return;
    (void)(*item)->second.bytes();
  }
}

struct Opened {
  base::Result<std::unique_ptr<Database>, DatabaseError> db;
  std::vector<double> progress;
};

Opened open_image(const std::vector<uint8_t>& image) {
  // The result needs some value before the open; this error stands until create_with_backend
  // replaces it.
  Opened out{base::fail(DatabaseError::repair_aborted()), {}};
  auto b = test::small_builder();
  b.set_repair_callback([&](RepairSession& s) { out.progress.push_back(s.progress); });
  out.db = b.create_with_backend(
      std::make_unique<testing::CrashBackend>(std::make_shared<testing::MemoryDisk>(image)));
  return out;
}

TEST(Repair, DamagedCurrentCommitFallsBackToTheOtherSlot) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  std::vector<uint8_t> image;
  {
    auto db = test::open_on(disk);
    test::fill_records(*db, 0, 10, 100);
    auto txn = db->begin_write();
    {
      auto t = txn->open_table(kRecords);
      ASSERT_TRUE(t->insert(3, test::record_bytes(777, 100)));
    }
    ASSERT_TRUE(txn->commit());
    // Copied while db is still alive, since leaving the block would close the store and the next
    // open would then find nothing to repair.
    image = disk->durable_image();  // a crash after the second commit
  }
  // Only the second commit wrote the bytes made from 777, so the match cannot be the first
  // commit's copy of the leaf.
  size_t leaf = leaf_holding(image, test::record_bytes(777, 100));
  ASSERT_NE(leaf, SIZE_MAX);
  image[leaf + 100] ^= 0x40;

  Opened o = open_image(image);
  ASSERT_TRUE(o.db) << o.db.error().to_string();
  EXPECT_EQ(o.progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  auto read = (*o.db)->begin_read();
  auto records = test::read_records(*read);
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[3], test::record_bytes(3, 100)) << "the last transaction is lost";

  // The same damage after a two-phase commit (the commit that ends a
  // repair) is not a torn commit: the open refuses.
  std::vector<uint8_t> after_repair;
  {
    auto again = std::make_shared<testing::MemoryDisk>(image);
    auto db = test::open_on(again);
    ASSERT_TRUE(db);
    after_repair = again->durable_image();
  }
  // Key 3 went back to its first value in the repair, so the leaf is now found by that record and
  // not by 777's.
  size_t leaf2 = leaf_holding(after_repair, test::record_bytes(3, 100));
  ASSERT_NE(leaf2, SIZE_MAX);
  after_repair[leaf2 + 100] ^= 0x40;
  Opened refused = open_image(after_repair);
  ASSERT_FALSE(refused.db);
  EXPECT_EQ(refused.db.error().to_string(),
            "DB corrupted: Primary is corrupted despite 2-phase commit");
  // The repair starts and stops at its first check, before 0.3 is reported.
  EXPECT_EQ(refused.progress, (std::vector<double>{0.0}));
}

TEST(Repair, DamagedSavedAllocatorStateIsNeverTrusted) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  { test::fill_records(*test::open_on(disk), 0, 50, 100); }
  // The temporary database above is destroyed at the end of its statement, so this is the image of
  // a closed store.
  auto image = disk->durable_image();
  // The undamaged image opens without a repair, so the progress seen below comes from the damage
  // alone.
  ASSERT_TRUE(open_image(image).progress.empty());
  // The allocator_state leaf: its fixed-width keys (the regions, the region
  // tracker, the transaction id) stand side by side, the values after them.
  ByteString keys;
  for (auto key : {AllocatorStateKey::region_tracker(), AllocatorStateKey::transaction_id()}) {
    auto bytes = Value<AllocatorStateKey>::as_bytes(key);
    keys.insert(keys.end(), bytes.begin(), bytes.end());
  }
  size_t leaf = leaf_holding(image, keys);
  ASSERT_NE(leaf, SIZE_MAX);
  // The first byte after the two keys: if they start at 8200 and take 16 bytes, this is 8216.
  size_t values = size_t(std::search(image.begin() + leaf, image.end(), keys.begin(), keys.end()) -
                         image.begin()) + keys.size();
  for (size_t offset : {size_t(0), size_t(9), size_t(40)}) {
    auto damaged = image;
    damaged[values + offset] ^= 0x5a;
    Opened o = open_image(damaged);
    // The damaged state is never trusted. Its page belongs to the last
    // commit, a two-phase one, so the full repair's check refuses the file.
    ASSERT_FALSE(o.db);
    EXPECT_EQ(o.db.error().to_string(),
              "DB corrupted: Primary is corrupted despite 2-phase commit");
    EXPECT_EQ(o.progress, (std::vector<double>{0.0}));
  }
}

TEST(Repair, TruncatedAndBitFlippedFilesNeverCrash) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  {
    auto db = test::open_on(disk);
    test::fill_records(*db, 0, 400, 200);
  }
  auto image = disk->durable_image();
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    auto damaged = image;
    if (trial % 3 == 0) {
      // The remainder is below the old size, so the file always gets shorter and may become empty.
      damaged.resize(rng() % damaged.size());
    } else {
      int flips = 1 + int(rng() % 16);
      // Two flips can hit the same bit and cancel out, so a trial may leave the image as it was.
      for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] ^= uint8_t(1u << (rng() % 8));
    }
    Opened o = open_image(damaged);
    // A refused open is as good an outcome as a working one; the test asks only that the process
    // survives.
    if (!o.db) continue;
    read_all_quietly(**o.db);
    auto txn = (*o.db)->begin_write();
    if (txn) {
      // Key 9999 lies outside the 400 records written, and the table handle ends with this if,
      // before the commit.
      if (auto t = txn->open_table(kRecords)) (void)t->insert(9999, test::record_bytes(1, 50));
      (void)txn->commit();
    }
  }
}

TEST(StoreCheck, ReportsTablesAndTheFirstProblem) {
  test::TempDir dir;
  std::string path = dir.file("store.zelk");
  {
    auto db = Database::builder().create(path);
    ASSERT_TRUE(db);
    test::fill_records(**db, 0, 300, 200);
    auto txn = (*db)->begin_write();
    {
      auto m = txn->open_multimap_table(test::kPositions);
      // All 50 values share key 1, and the report below counts each as an entry.
      for (uint64_t v = 0; v < 50; ++v) ASSERT_TRUE(m->insert(1, v));
    }
    ASSERT_TRUE(txn->commit());
  }
  StoreCheckReport ok = check_store_file(path);
  EXPECT_FALSE(ok.problem) << *ok.problem;
  EXPECT_TRUE(ok.notes.empty());
  auto records = std::find_if(ok.tables.begin(), ok.tables.end(),
                              [](const TableReport& t) { return t.name == "records"; });
  ASSERT_NE(records, ok.tables.end());
  EXPECT_EQ(records->key_type, "u32");
  EXPECT_EQ(records->value_type, "&[u8]");
  EXPECT_EQ(records->entries, 300u);
  EXPECT_TRUE(std::any_of(ok.tables.begin(), ok.tables.end(), [](const TableReport& t) {
    return t.name == "positions" && t.kind == TableKind::Multimap && t.entries == 50;
  }));

  // A flipped bit in a record is a checksum problem.
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t leaf = leaf_holding(bytes, test::record_bytes(150, 200));
  ASSERT_NE(leaf, SIZE_MAX);
  // XOR with 1 always changes the byte, whatever it held.
  bytes[leaf + 300] ^= 1;
  {
    // The block closes the stream, so the bytes are written out before the check reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  StoreCheckReport bad = check_store_file(path);
  ASSERT_TRUE(bad.problem);
  EXPECT_NE(bad.problem->find("checksum"), std::string::npos) << *bad.problem;
}

}  // namespace
}  // namespace zelk
