// Shared helpers of the store tests: stores over the crash-simulating
// in-memory disk or over a file in a fresh temporary directory, and table
// definitions of the shapes the game database uses.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelk/testing/crash_backend.h"
#include "zelk/zelk.h"

namespace zelk::test {

inline constexpr TableDefinition<uint32_t, Bytes> kRecords("records");
inline constexpr TableDefinition<uint64_t, uint32_t> kIndex("index");
inline constexpr TableDefinition<Text, uint32_t> kNames("names");
inline constexpr MultimapTableDefinition<uint32_t, uint64_t> kPositions("positions");

// A directory removed again when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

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
  ByteString out(length);
  for (size_t i = 0; i < length; ++i) out[i] = uint8_t(key * 31 + i * 7);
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

}  // namespace zelk::test
