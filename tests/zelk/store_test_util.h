// Shared helpers of the store tests: stores over the crash-simulating
// in-memory disk or over a file in a fresh temporary directory, and table
// definitions of the shapes the game database uses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelk/table_tree.h"
#include "support/crash_backend.h"
#include "support/temp_dir.h"
#include "zelk/zelk.h"

namespace zelk::test {

inline constexpr TableDefinition<uint32_t, Bytes> kRecords("records");
inline constexpr TableDefinition<uint64_t, uint32_t> kIndex("index");
inline constexpr TableDefinition<Text, uint32_t> kNames("names");
inline constexpr MultimapTableDefinition<uint32_t, uint64_t> kPositions("positions");

using test_support::TempDir;

// A small-region store over an in-memory disk, so growth and trimming run
// after a few hundred pages.
inline Builder small_builder() {
  Builder b;
  b.set_region_size(uint64_t(1) << 20).set_cache_size(uint64_t(16) << 20);
  return b;
}

inline std::unique_ptr<Database> open_on(const std::shared_ptr<testing::MemoryDisk>& disk,
                                         Builder builder = small_builder()) {
  auto db = builder.create_with_backend(std::make_unique<testing::CrashBackend>(disk));
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

inline ByteString record_bytes(uint32_t key, size_t length) {
  // A different byte stream per key, so no record's bytes occur inside
  // another's (tests locate pages by their contents).
  ByteString out(length);
  uint64_t x = 0x9e3779b97f4a7c15ull * (uint64_t(key) + 1);
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = uint8_t(x >> 32);
  }
  return out;
}

// Every (key, value) of a u32 -> bytes table of a read transaction.
inline std::map<uint32_t, ByteString> read_records(const ReadTransaction& txn) {
  std::map<uint32_t, ByteString> out;
  auto table = txn.open_table(kRecords);
  if (!table) return out;
  auto range = table->iter();
  EXPECT_TRUE(range.has_value());
  while (true) {
    auto item = range->next();
    EXPECT_TRUE(item.has_value());
    if (!item || !*item) break;
    auto v = (*item)->second.bytes();
    out[*(*item)->first.value()] = ByteString(v.begin(), v.end());
  }
  return out;
}

// Damages the leaf of `image` holding `marker` (its entry count then runs
// far past the page) and writes the damaged image to a file in `dir`.
// Returns the file's path.
inline std::string damage_leaf_and_write(std::vector<uint8_t>& image, const ByteString& marker,
                                         const TempDir& dir) {
  auto at = std::search(image.begin(), image.end(), marker.begin(), marker.end());
  EXPECT_NE(at, image.end());
  if (at == image.end()) return {};
  size_t page = size_t(at - image.begin()) / DEFAULT_PAGE_SIZE * DEFAULT_PAGE_SIZE;
  EXPECT_EQ(image[page], 1);  // a leaf
  image[page + 2] = 0xFF;
  image[page + 3] = 0x7F;
  std::string path = dir.file("damaged.zelk");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  return path;
}

}  // namespace zelk::test

namespace zelk::test {

// The page-list records of one system table at the last commit:
// (transaction, chunk) -> (count, stored length).
struct ListRecord {
  uint64_t transaction;
  uint64_t chunk;
  size_t count;
  size_t stored_length;
};

inline std::vector<ListRecord> system_list_records(const std::shared_ptr<TransactionalMemory>& mem,
                                                   std::string_view name) {
  std::vector<ListRecord> out;
  auto guard = fake_transaction_guard();
  auto tree = TableTree::create(mem->get_system_root(), CacheHint::CheckWriteBuffer, guard, mem);
  EXPECT_TRUE(tree);
  auto found = tree->get_table<TransactionIdWithPagination, PageList>(name, TableKind::Normal);
  EXPECT_TRUE(found);
  if (!found || !*found) return out;
  auto table = ReadOnlyTable<TransactionIdWithPagination, PageList>::create(
      std::string(name), (*found)->table_root(), CacheHint::CheckWriteBuffer, guard, mem);
  auto range = table->iter();
  while (true) {
    auto item = range->next();
    EXPECT_TRUE(item);
    if (!item || !*item) break;
    auto key = *(*item)->first.value();
    auto list = *(*item)->second.value();
    out.push_back({key.transaction_id, key.pagination_id, list.pages.size(),
                   (*item)->second.bytes().size()});
  }
  return out;
}

inline bool system_table_exists(const std::shared_ptr<TransactionalMemory>& mem,
                                std::string_view name) {
  auto tree = TableTree::create(mem->get_system_root(), CacheHint::CheckWriteBuffer,
                                fake_transaction_guard(), mem);
  auto names = tree->list_tables(TableKind::Normal);
  return std::find(names->begin(), names->end(), std::string(name)) != names->end();
}

// Inserts `count` records of `length` bytes from key `first` on, committed.
inline void fill_records(Database& db, uint32_t first, uint32_t count, size_t length) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  {
    auto t = txn->open_table(kRecords);
    ASSERT_TRUE(t);
    for (uint32_t k = first; k < first + count; ++k)
      ASSERT_TRUE(t->insert(k, record_bytes(k, length)));
  }
  ASSERT_TRUE(txn->commit());
}

}  // namespace zelk::test
