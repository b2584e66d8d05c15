/*
 * Tests write and read transactions, first on the tracker that hands out writer slots and then on
 * whole databases kept on an in-memory disk. Most tests open a database, change tables through a
 * write transaction, commit or abandon it, and judge the result through a read transaction, the
 * page manager or the tracker. Writable table handles live in inner blocks, so they are destroyed
 * before their transaction finishes. Where two writers compete, the test waits until the tracker
 * counts one blocked writer before it releases the first. The savepoint tests at the end cover the
 * stored record form and a freshly opened database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "store_test_util.h"
#include "support/eventually.h"
#include "zelk/table_tree.h"
#include "base/le.h"
#include "zelk/savepoint.h"
#include "zelk/transaction_tracker.h"

namespace zelk {
namespace {

using test::kIndex;
using test::kNames;
using test::kPositions;
using test::kRecords;

TEST(TransactionTracker, WriterSlotIdsAndOldestReader) {
  auto tracker = std::make_shared<TransactionTracker>(10);
  // Ids continue from the constructor's value, so with 10 the first writer gets 11 and the second
  // 12.
  EXPECT_EQ(tracker->start_write_transaction(), 11u);
  std::atomic<uint64_t> second{0};
  std::thread waiter([&] { second = tracker->start_write_transaction(); });
  // Without this wait the zero check below could pass merely because the thread had not started
  // yet.
  EXPECT_TRUE(test_support::eventually([&] { return tracker->waiting_writers() == 1; }));
  EXPECT_EQ(second.load(), 0u) << "a second writer waits for the first";
  tracker->end_write_transaction(11);
  waiter.join();
  EXPECT_EQ(second.load(), 12u);
  tracker->end_write_transaction(12);

  // Pins count per snapshot like readers; the oldest pinned snapshot wins.
  tracker->register_persistent_savepoint(1, 7);
  tracker->register_persistent_savepoint(2, 7);
  tracker->register_persistent_savepoint(3, 9);
  EXPECT_EQ(tracker->oldest_live_read_transaction(), 7u);
  EXPECT_EQ(tracker->oldest_savepoint(), std::make_pair(uint64_t(1), uint64_t(7)));
  // Snapshot 7 holds two pins and snapshot 9 one. Dropping savepoint 1 leaves one pin on 7, so the
  // oldest stays 7; it moves to 9 only when savepoint 2 goes, and to nullopt after savepoint 3.
  tracker->deallocate_savepoint(1, 7);
  EXPECT_EQ(tracker->oldest_live_read_transaction(), 7u);
  // A savepoint no longer listed still releases its snapshot's count.
  tracker->invalidate_savepoints({2});
  tracker->deallocate_savepoint(2, 7);
  EXPECT_EQ(tracker->oldest_live_read_transaction(), 9u);
  tracker->deallocate_savepoint(3, 9);
  EXPECT_EQ(tracker->oldest_live_read_transaction(), std::nullopt);
  EXPECT_FALSE(tracker->any_savepoint_exists());
}

TEST(Transactions, SecondWriterWaitsAndGetsLargerId) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  auto first = db->begin_write();
  ASSERT_TRUE(first);
  uint64_t first_id = first->transaction_id();
  std::atomic<uint64_t> second_id{0};
  std::thread other([&] {
    auto second = db->begin_write();
    second_id = second->transaction_id();
    EXPECT_TRUE(second->commit());
  });
  EXPECT_TRUE(test_support::eventually([&] { return db->tracker()->waiting_writers() == 1; }));
  EXPECT_EQ(second_id.load(), 0u);
  // Readers never wait for the writer.
  EXPECT_TRUE(db->begin_read());
  {
    auto t = first->open_table(kIndex);
    ASSERT_TRUE(t->insert(1, 1));
  }
  ASSERT_TRUE(first->commit());
  // Assigning an error replaces the held transaction and so destroys it. This comes before join()
  // because the other thread can finish only once the writer slot is free.
  first = base::fail(TransactionError(StorageError::previous_io()));  // drop the handle
  other.join();
  EXPECT_GT(second_id.load(), first_id);
}

TEST(Transactions, ReaderKeepsItsSnapshotAcrossChurningCommits) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  // Each round rewrites keys 0 to 199 and then removes key round % 200, so every commit leaves 199
  // entries. A failed ASSERT inside returns from the lambda only, not from the test.
  auto write_round = [&](uint32_t round) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto t = txn->open_table(kRecords);
      for (uint32_t k = 0; k < 200; ++k) ASSERT_TRUE(t->insert(k, test::record_bytes(k + round, 300)));
      ASSERT_TRUE(t->remove(round % 200));
    }
    ASSERT_TRUE(txn->commit());
  };
  write_round(0);
  auto reader = db->begin_read();
  ASSERT_TRUE(reader);
  // Taken before any further commit, so this root belongs to the same snapshot as the reader.
  auto snapshot_root = db->mem()->get_data_root();
  auto expected = test::read_records(*reader);
  ASSERT_EQ(expected.size(), 199u);
  for (uint32_t round = 1; round <= 100; ++round) write_round(round);

  EXPECT_EQ(test::read_records(*reader), expected);
  // Walks the round 0 tree again after a hundred later commits. The reader must still be alive
  // here, since it is what keeps those old pages from being reused.
  auto tree = TableTree::create(snapshot_root, CacheHint::CommittedOnly, fake_transaction_guard(),
                                db->mem());
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->verify_checksums(), StorageResult<bool>(true));
  reader = base::fail(TransactionError(StorageError::previous_io()));  // end the reader

  // Once no reader holds old pages the file stops growing.
  for (uint32_t round = 101; round <= 140; ++round) write_round(round);
  // Rounds 101 to 140 give the file time to settle after the reader has gone; the hundred rounds
  // after this measurement must then manage with the space already there.
  uint64_t settled = db->mem()->layout().len();
  for (uint32_t round = 141; round <= 240; ++round) write_round(round);
  EXPECT_LE(db->mem()->layout().len(), settled);
}

TEST(Transactions, AbortAndDropForgetEverything) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  {
    // One empty commit comes first, so that any growth it causes is not counted against the
    // abandoned transactions below.
    auto txn = db->begin_write();
    ASSERT_TRUE(txn->commit());
  }
  uint64_t len = db->mem()->layout().len();
  // Round 0 aborts explicitly, while rounds 1 and 2 let the transaction go out of scope, so both
  // ways of giving up must return their pages.
  for (int i = 0; i < 3; ++i) {
    auto txn = db->begin_write();
    {
      auto t = txn->open_table(kRecords);
      for (uint32_t k = 0; k < 300; ++k) ASSERT_TRUE(t->insert(k, test::record_bytes(k, 250)));
    }
    if (i == 0) {
      ASSERT_TRUE(txn->abort());
    }  // else dropped unfinished
  }
  EXPECT_EQ(db->mem()->layout().len(), len) << "aborted pages were reused, not added";
  auto read = db->begin_read();
  // The table was created only inside abandoned transactions, so its name must be gone as well as
  // its records.
  auto missing = read->open_table(kRecords);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Table 'records' does not exist");
}

TEST(Transactions, TableNamespaceRules) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  auto txn = db->begin_write();
  {
    auto first = txn->open_table(kIndex);
    ASSERT_TRUE(first);
    auto again = txn->open_table(kIndex);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), TableError::Kind::TableAlreadyOpen);
    // The message has to contain this source file's name and a colon, so renaming the file breaks
    // the check.
    EXPECT_NE(again.error().to_string().find("transaction_test.cpp:"), std::string::npos)
        << again.error().to_string();
    // The registry is consulted before the kind.
    auto as_multimap = txn->open_multimap_table(MultimapTableDefinition<uint64_t, uint32_t>("index"));
    EXPECT_EQ(as_multimap.error().kind(), TableError::Kind::TableAlreadyOpen);
    EXPECT_EQ(txn->delete_table(kIndex).error().kind(), TableError::Kind::TableAlreadyOpen);
    ASSERT_TRUE(first->insert(4, 40));
  }
  {
    // A failed type check registers nothing.
    auto wrong = txn->open_table(TableDefinition<uint64_t, uint64_t>("index"));
    // The table was created with uint32_t values, so a uint64_t definition is refused. The failed
    // result stays in scope while the right definition is opened, which shows that it holds no
    // claim on the name.
    ASSERT_FALSE(wrong);
    auto right = txn->open_table(kIndex);
    ASSERT_TRUE(right);
    EXPECT_EQ(*(*right->get(4))->value(), 40u) << "reopening sees the first handle's writes";
  }
  {
    auto m = txn->open_multimap_table(kPositions);
    ASSERT_TRUE(m->insert(1, 2));
  }
  EXPECT_EQ(txn->delete_table(TableDefinition<uint32_t, uint64_t>("positions")).error().to_string(),
            "positions is a multimap table");
  // Deleting a table that does not exist is a success holding false, so callers can tell absence
  // from an error.
  auto absent = txn->delete_table(kNames);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(txn->commit());

  auto read = db->begin_read();
  EXPECT_EQ(read->open_multimap_table(MultimapTableDefinition<uint64_t, uint32_t>("index"))
                .error()
                .to_string(),
            "index is not a multimap table");
  EXPECT_EQ(read->open_table(TableDefinition<uint32_t, uint64_t>("positions")).error().to_string(),
            "positions is a multimap table");
  // The one-handle rule of write transactions does not apply here: both handles to the same table
  // are open at once.
  auto t1 = read->open_table(kIndex);
  auto t2 = read->open_table(kIndex);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*(*t2->get(4))->value(), 40u);
}

TEST(Transactions, TableOutlivesItsReadTransaction) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  {
    auto txn = db->begin_write();
    {
      auto t = txn->open_table(kIndex);
      ASSERT_TRUE(t->insert(1, 10));
    }
    ASSERT_TRUE(txn->commit());
  }
  // Declared outside the block so that the table moved into it survives the read transaction, and
  // optional so that reset() can end its life at a chosen point.
  std::optional<ReadOnlyTable<uint64_t, uint32_t>> table;
  uint64_t snapshot = 0;
  {
    auto read = db->begin_read();
    snapshot = read->id();
    table.emplace(std::move(*read->open_table(kIndex)));
  }
  // The read transaction is destroyed by now, yet its snapshot still counts as live because the
  // table holds on to it.
  EXPECT_EQ(db->tracker()->oldest_live_read_transaction(), snapshot);
  for (uint32_t i = 0; i < 5; ++i) {
    auto txn = db->begin_write();
    {
      auto t = txn->open_table(kIndex);
      ASSERT_TRUE(t->insert(1, 100 + i));
    }
    ASSERT_TRUE(txn->commit());
  }
  // The five commits stored 100 to 104 under key 1, but this table still answers 10 from its own
  // snapshot. Destroying it then releases the last hold.
  EXPECT_EQ(*(*table->get(1))->value(), 10u);
  table.reset();
  EXPECT_EQ(db->tracker()->oldest_live_read_transaction(), std::nullopt);
}

// The explorer's merge join: sorted ids against a table through seek and
// next, on a read transaction's table and on the writable table, against
// the intersection of the two sets.
template <class TableT>
std::vector<std::pair<uint64_t, uint32_t>> merge_join(const TableT& table,
                                                      const std::vector<uint64_t>& ids) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  auto range = table.range(KeyRange<uint64_t>::all());
  EXPECT_TRUE(range.has_value());
  std::optional<uint64_t> current;
  uint32_t current_value = 0;
  // The ids must ascend, because a smaller id arriving later would be compared with a key already
  // past it and be missed.
  for (uint64_t id : ids) {
    // Seeks only when the current key lies behind the id. With stored keys 0, 7000 and 14000 and
    // ids 1 and 7000, id 1 seeks to 7000 and does not match; id 7000 then reuses that item without
    // a seek and matches.
    if (!current || *current < id) {
      EXPECT_TRUE(range->seek(id).has_value());
      auto item = range->next();
      EXPECT_TRUE(item.has_value());
      // At the end of the range no stored key is as large as this id, so no later id can match
      // either. An error has already been recorded by the check above.
      if (!item || !*item) break;
      current = *(*item)->first.value();
      current_value = *(*item)->second.value();
      EXPECT_GE(*current, id);
    }
    if (*current == id) out.emplace_back(id, current_value);
  }
  return out;
}

TEST(Transactions, RangeSeekMergeJoin) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  std::map<uint64_t, uint32_t> stored;
  // Stored keys are multiples of 7000: k = 7 gives key 7000 with value 7.
  for (uint64_t k = 0; k < 30000; k += 7) stored[k * 1000] = uint32_t(k);
  std::mt19937_64 rng(5);
  std::set<uint64_t> id_set;
  // Loops on the set's size because repeated draws add nothing. A draw of k = 10 yields either
  // 7000, which is stored, or 10001, which cannot be, as stored keys are multiples of 1000. The
  // fixed seed repeats the same ids on each run.
  while (id_set.size() < 3000) {
    uint64_t k = rng() % 31000;
    // Half the ids are stored keys, dense runs and wide gaps alike.
    id_set.insert(rng() % 2 ? (k / 7) * 7 * 1000 : k * 1000 + 1);
  }
  // 0 is the first stored key and 2^60 lies beyond the last, so the join meets both ends of the
  // table.
  id_set.insert(0);
  id_set.insert(uint64_t(1) << 60);
  std::vector<uint64_t> ids(id_set.begin(), id_set.end());
  std::vector<std::pair<uint64_t, uint32_t>> expected;
  for (uint64_t id : ids)
    if (auto it = stored.find(id); it != stored.end()) expected.emplace_back(id, it->second);

  auto txn = db->begin_write();
  {
    auto t = txn->open_table(kIndex);
    for (auto [k, v] : stored) ASSERT_TRUE(t->insert(k, v));
    // Runs before the commit, so the range has to see this transaction's own inserts.
    EXPECT_EQ(merge_join(*t, ids), expected) << "writable table";
  }
  ASSERT_TRUE(txn->commit());
  auto read = db->begin_read();
  auto table = read->open_table(kIndex);
  ASSERT_TRUE(table);
  EXPECT_EQ(merge_join(*table, ids), expected) << "read transaction";
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

TEST(Savepoints, StoredRecordDecodesAndRefusesOtherForms) {
  auto tracker = std::make_shared<TransactionTracker>(1);
  // The filler 0xAB makes any field that is not set on purpose visibly wrong. The two ids are
  // little-endian at offsets 1 and 9, and byte 17 tells whether a root follows.
  ByteString record(50, 0xAB);
  record[0] = 3;
  base::store_le<uint64_t>(record.data() + 1, 12);
  base::store_le<uint64_t>(record.data() + 9, 34);
  record[17] = 0;
  auto savepoint = SerializedSavepoint{record}.to_savepoint(tracker);
  ASSERT_TRUE(savepoint);
  EXPECT_EQ(savepoint->id(), 12u);
  EXPECT_EQ(savepoint->transaction_id(), 34u);
  EXPECT_FALSE(savepoint->user_root()) << "bytes 18-49 are not read without the present byte";
  EXPECT_FALSE(savepoint->ephemeral());

  // A savepoint that does have a root must come back from its stored form with the same page,
  // checksum and length.
  Savepoint with_root(5, 6, BtreeHeader{PageNumber(0, 3, 0), 99, 7}, tracker, false);
  auto round = SerializedSavepoint::from_savepoint(with_root).to_savepoint(tracker);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->user_root(), with_root.user_root());

  // Each copy differs from the valid record in one byte, so that byte alone causes the refusal: 2
  // in place of 3 at the start, or 2 where the present byte is 0.
  for (auto damage : {std::pair<size_t, uint8_t>{0, 2}, {17, 2}}) {
    ByteString bad = record;
    bad[damage.first] = damage.second;
    EXPECT_FALSE(SerializedSavepoint{bad}.to_savepoint(tracker));
  }
  EXPECT_FALSE(SerializedSavepoint{ByteString(49, 0)}.to_savepoint(tracker));
}

TEST(Savepoints, OpenLeavesNoSavepointTablesBehind) {
  auto disk = std::make_shared<testing::MemoryDisk>();
  auto db = test::open_on(disk);
  EXPECT_FALSE(test::system_table_exists(db->mem(), "next_savepoint_id"));
  EXPECT_FALSE(test::system_table_exists(db->mem(), "persistent_savepoints"));
  auto txn = db->begin_write();
  // With neither table present the queries still answer: no next id, an empty list, and a false
  // result for a single savepoint.
  EXPECT_EQ(txn->next_persistent_savepoint_id(), StorageResult<std::optional<uint64_t>>(std::nullopt));
  EXPECT_TRUE(txn->list_persistent_savepoints()->empty());
  EXPECT_FALSE(txn->get_persistent_savepoint(1));
  ASSERT_TRUE(txn->abort());
}

}  // namespace
}  // namespace zelk
