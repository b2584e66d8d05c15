// The store file check on files that are not stores, whose header does not
// read, or that are longer than their layout: a clear problem or a note,
// never an assertion, and the file is never changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/le.h"
#include "store_test_util.h"
#include "zelk/store_check.h"

namespace zelk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A closed store holding some records.
Bytes small_store(const test::TempDir& dir) {
  const std::string path = dir.file("source.zelk");
  {
    auto db = Database::builder().create(path);
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return {};
    test::fill_records(**db, 0, 200, 300);
  }
  return read_file(path);
}

TEST(StoreCheck, FilesThatAreNotStoresOrWhoseHeaderDoesNotRead) {
  test::TempDir dir;
  const Bytes store = small_store(dir);
  ASSERT_FALSE(store.empty());
  std::mt19937_64 rng(22);
  Bytes random(4096);
  for (auto& b : random) b = uint8_t(rng());
  Bytes page_size_zero = store;
  base::store_u32(page_size_zero.data() + 12, 0);
  Bytes page_size_odd = store;
  base::store_u32(page_size_odd.data() + 12, 3000);
  Bytes short_header(store.begin(), store.begin() + 100);

  struct Case {
    const char* name;
    Bytes bytes;
    std::string problem;
  };
  const Case cases[] = {
      {"empty", {}, "not a store file"},
      {"5 bytes", Bytes(5, 'z'), "not a store file"},
      {"zeros of a new store's length", Bytes(1056768, 0), "not a store file"},
      {"random bytes", random, "not a store file"},
      {"signature and a cut header", short_header, "the file is too short for a store header"},
      {"page size 0", page_size_zero, "DB corrupted: invalid page size 0"},
      {"page size 3000", page_size_odd, "DB corrupted: invalid page size 3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case.zelk");
    write_file(path, c.bytes);
    StoreCheckReport report = check_store_file(path);
    ASSERT_TRUE(report.problem);
    EXPECT_EQ(*report.problem, c.problem);
    EXPECT_EQ(read_file(path), c.bytes);
  }
}

// Bytes appended to a store: the check says so, and judges the file as
// opening would. Whole pages are taken into the layout by the repair, so
// the store is sound; a tail that is no whole page makes the store refuse
// the file. The file itself is left as it was either way.
TEST(StoreCheck, FileLongerThanItsLayout) {
  test::TempDir dir;
  const Bytes store = small_store(dir);
  ASSERT_FALSE(store.empty());
  struct Case {
    const char* name;
    size_t appended;
    bool sound;
  };
  for (const Case& c : {Case{"one page", 4096, true}, Case{"100 bytes", 100, false}}) {
    SCOPED_TRACE(c.name);
    Bytes longer = store;
    longer.resize(store.size() + c.appended, 0x5a);
    const std::string path = dir.file("longer.zelk");
    write_file(path, longer);
    StoreCheckReport report = check_store_file(path);
    const std::string note = "the file is " + std::to_string(longer.size()) +
                             " bytes, longer than its layout (" + std::to_string(store.size()) +
                             " bytes)";
    EXPECT_EQ(report.notes, std::vector<std::string>{note});
    if (c.sound) {
      EXPECT_FALSE(report.problem) << *report.problem;
      EXPECT_FALSE(report.tables.empty());
    } else {
      ASSERT_TRUE(report.problem);
      EXPECT_NE(report.problem->find("does not match its layout"), std::string::npos) << *report.problem;
    }
    EXPECT_EQ(read_file(path), longer);
  }
}

// The file of a process that died holding it open: the check reads it where
// it lies, at the commit a repair would start from, and writes nothing, not
// even a copy, so it needs no temporary folder (there is none here: TMPDIR
// names a folder that does not exist).
TEST(StoreCheck, FileNotClosedCleanlyIsCheckedWhereItLies) {
  test::TempDir dir;
  const std::string path = dir.file("open.zelk");
  Bytes left_open;
  {
    auto db = Database::builder().create(path);
    ASSERT_TRUE(db) << db.error().to_string();
    test::fill_records(**db, 0, 200, 300);
    left_open = read_file(path);
  }
  ASSERT_TRUE(left_open[9] & 0x02) << "the file of an open store is marked as closed cleanly";
  write_file(path, left_open);

  const char* tmpdir = std::getenv("TMPDIR");
  const std::string kept = tmpdir ? tmpdir : "";
  ASSERT_EQ(::setenv("TMPDIR", dir.file("none").c_str(), 1), 0);
  StoreCheckReport report = check_store_file(path);
  if (tmpdir) ::setenv("TMPDIR", kept.c_str(), 1);
  else ::unsetenv("TMPDIR");

  EXPECT_FALSE(report.problem) << *report.problem;
  EXPECT_EQ(report.notes, std::vector<std::string>{"the file was not closed cleanly"});
  auto records = std::find_if(report.tables.begin(), report.tables.end(),
                              [](const TableReport& t) { return t.name == "records"; });
  ASSERT_NE(records, report.tables.end());
  EXPECT_EQ(records->entries, 200u);
  EXPECT_TRUE(read_file(path) == left_open) << "the file changed";
}

// Progress runs through both trees' stages, and no count passes its total.
TEST(StoreCheck, ReportsProgressByStage) {
  test::TempDir dir;
  const Bytes store = small_store(dir);
  const std::string path = dir.file("store.zelk");
  write_file(path, store);
  std::vector<std::string> stages;
  bool within = true;
  StoreCheckReport report =
      check_store_file(path, [&](std::string_view stage, uint64_t done, uint64_t total) {
        if (stages.empty() || stages.back() != stage) stages.emplace_back(stage);
        if (total != 0 && done > total) within = false;
      });
  ASSERT_FALSE(report.problem) << *report.problem;
  EXPECT_EQ(stages, (std::vector<std::string>{"data checksums", "data pages", "data tables",
                                              "system checksums", "system pages", "system tables"}));
  EXPECT_TRUE(within);
}

}  // namespace
}  // namespace zelk
