// The import job's file and store pieces: the private copy of the chosen
// file, a store failure in the middle of an import, and the puzzle check
// finding damage.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/position_info.h"
#include "puzzle_support.h"
#include "store/internal/tables.h"
#include "store/puzzle_job.h"
#include "support/crash_backend.h"
#include "support/db_internals.h"

namespace store {
namespace {

namespace fs = std::filesystem;

// These tests drive a puzzle import from the chosen file to the stored tables. A source file is
// copied into a private folder, the import reads that copy or a plain file while it reports
// through a parsed counter and obeys a cancel flag, and the check then compares the stored tables
// with each other. The fault test runs the same import on an in-memory disk, which outlives the
// database on it and can be reopened from its durable image. The damage tests need a clean import
// first, then a committed edit, then the check.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PuzzleFileCopy, PrivateCopyRemovedWithItsOwner) {
  testing::TempDir dir;
  const std::string source = dir.file("chosen.csv.zst");
  const std::string bytes = testing::zstd(testing::puzzle_csv());
  testing::write_file(source, bytes);

  // Declared outside the block, because both paths are examined again after the copy that owned
  // them is gone.
  std::string path, folder;
  {
    auto copy = PuzzleFileCopy::make(source);
    ASSERT_TRUE(copy) << copy.error();
    path = copy->path();
    folder = fs::path(path).parent_path().string();
    const std::string prefix = fmt::format("marolin-puzzles-{}-", ::getpid());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with(prefix)) << path;
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with(prefix)) << folder;
    EXPECT_EQ(fs::path(folder).parent_path(), fs::temp_directory_path());
    // The modes are compared in full, including the setuid, setgid and sticky bits that the 07777
    // mask keeps, so an extra bit fails the test as surely as access for group or others.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    std::ifstream in(path, std::ios::binary);
    // The bytes are compared while still compressed: copying must not decode the file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

    // Two imports' copies never share a name.
    auto other = PuzzleFileCopy::make(source);
    ASSERT_TRUE(other);
    EXPECT_NE(fs::path(other->path()).parent_path(), fs::path(folder));
  }
  // The end of the block destroyed the copy, which has to take both its file and the folder around
  // it away.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(folder));
  // The chosen file is untouched.
  std::ifstream in(source, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

// Lists this process's copy folders in the temporary folder.
std::vector<fs::path> copy_folders() {
  // The process id in the prefix keeps copies made by other processes, such as tests running in
  // parallel, out of the list.
  const std::string prefix = fmt::format("marolin-puzzles-{}-", ::getpid());
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

TEST(PuzzleFileCopy, FailedCopyLeavesNothingBehind) {
  testing::TempDir dir;
  // Taken before the failing calls, so the final comparison concerns only what these two calls
  // leave.
  const auto before = copy_folders();
  // A folder passes an existence test but does not read.
  auto folder = PuzzleFileCopy::make(dir.file(""));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
  auto missing = PuzzleFileCopy::make(dir.file("missing.csv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(copy_folders(), before);
}

TEST(PuzzleFileCopy, JobReadsTheCopy) {
  testing::TempDir dir;
  testing::write_file(dir.file("chosen.gz"), testing::gzip(testing::puzzle_csv()));
  auto db = testing::open_db(dir.file("p.zelk"));
  auto copy = PuzzleFileCopy::make(dir.file("chosen.gz"));
  ASSERT_TRUE(copy);
  std::atomic<uint64_t> parsed{0};
  std::atomic<bool> cancel{false};
  auto stats = run_puzzle_import(*db, copy->path(), parsed, cancel);
  ASSERT_TRUE(stats) << stats.error();
  // The default text has six data rows; the header counts neither as a puzzle nor as parsed.
  EXPECT_EQ(stats->puzzles, 6u);
  EXPECT_EQ(parsed.load(), 6u);
  EXPECT_TRUE(testing::puzzles_consistent(*db));
}

// The cancel flag is read at every 500th row: a flag set before the import
// starts stops it at row 500 with nothing stored.
TEST(PuzzleFileCopy, CancelFlagStopsAtRow500) {
  testing::TempDir dir;
  testing::write_file(dir.file("in.csv"), testing::puzzle_csv(testing::many_rows(1200)));
  auto db = testing::open_db(dir.file("p.zelk"));
  std::atomic<uint64_t> parsed{0};
  std::atomic<bool> cancel{true};
  auto stats = run_puzzle_import(*db, dir.file("in.csv"), parsed, cancel);
  // A cancelled import is still a successful result; only the flag in its statistics tells it from
  // a finished one.
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, (PuzzleImportStats{0, 0, 0, 0, true}));
  // The counter reports rows read, not rows stored, so it stands at 500 although the table is
  // empty.
  EXPECT_EQ(parsed.load(), 500u);
  EXPECT_EQ(check_puzzles(*db).value().puzzles, 0u);
  EXPECT_TRUE(testing::puzzles_consistent(*db));
}

// Opens a database on a disk that the caller keeps sharing, so syncs can be counted, failures
// armed and the durable image taken from outside. A failure is recorded here and gives null, so
// callers must assert the result before using it.
std::shared_ptr<Db> open_on(std::shared_ptr<zelk::testing::MemoryDisk> disk) {
  auto store = zelk::Database::builder().create_with_backend(std::make_unique<zelk::testing::CrashBackend>(disk));
  if (!store) {
    ADD_FAILURE() << store.error().to_string();
    return nullptr;
  }
  auto db = store::DbInternals::from_store(std::move(*store));
  if (!db) ADD_FAILURE() << db.error().to_string();
  return db ? *db : nullptr;
}

// A store failure while the third batch commits: the first two stay with
// their counter, and the job's text says they are there.
TEST(PuzzleImportFault, FailureInTheThirdBatchKeepsTheFirstTwo) {
  using zelk::testing::MemoryDisk;
  testing::TempDir dir;
  const std::string text = testing::puzzle_csv(testing::many_rows(3 * kPuzzleBatchSize));
  testing::write_file(dir.file("in.csv"), text);
  // How many syncs two batch commits take.
  size_t two_batches;
  {
    auto disk = std::make_shared<MemoryDisk>();
    auto db = open_on(disk);
    ASSERT_TRUE(db);
    // Read after opening, so the syncs that creating the database costs are not counted as part of
    // the batches.
    const size_t before = disk->count(MemoryDisk::Op::Sync);
    testing::import_puzzle_text(*db, testing::puzzle_csv(testing::many_rows(2 * kPuzzleBatchSize)));
    two_batches = disk->count(MemoryDisk::Op::Sync) - before;
  }
  auto disk = std::make_shared<MemoryDisk>();
  {
    auto db = open_on(disk);
    ASSERT_TRUE(db);
    // The failure is armed only once the database is open. As many syncs as the rehearsal needed
    // for two batches still succeed, so the first one to fail belongs to the third batch. Both
    // runs must use the same batch size and the same kind of rows for this count to fit.
    disk->fail_on(MemoryDisk::Op::Sync, zelk::IoError::from_errno(5), two_batches, true);
    std::atomic<uint64_t> parsed{0};
    std::atomic<bool> cancel{false};
    auto stats = run_puzzle_import(*db, dir.file("in.csv"), parsed, cancel);
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error().ends_with(fmt::format(" ({} puzzels al opgeslagen)", 2 * kPuzzleBatchSize)))
        << stats.error();
  }
  // Reopening from the durable image shows what a restart would find, not what the failed database
  // still held in memory.
  auto db = open_on(std::make_shared<MemoryDisk>(disk->durable_image()));
  ASSERT_TRUE(db);
  auto report = check_puzzles(*db).value();
  EXPECT_EQ(report.puzzles, 2 * kPuzzleBatchSize);
  // Ids are given out from 0 without gaps, so the next id equals the number of puzzles kept. A
  // higher value would mean that the lost batch had moved the counter.
  EXPECT_EQ(report.next_puzzle_id, 2 * kPuzzleBatchSize);
  EXPECT_TRUE(report.clean());
}

// Each kind of damage to an imported file is found by the check.
TEST(PuzzleCheck, FindsDamage) {
  // The damage runs inside a write transaction that the loop commits; the problem is the beginning
  // of the expected line in the report.
  struct Case {
    std::string name;
    std::function<void(zelk::WriteTransaction&)> damage;
    std::string problem;
  };
  // The sample puzzles have ids 0 to 5, so an intact counter is 6 and writing 5 makes id 5 too
  // high. Hash values are puzzle times 65536 plus ply: 65536 reads as puzzle 1 ply 0. The rating
  // key is five digits, a zero byte and eight hex digits, where 63 is 99; its literal is split so
  // the digits do not join the octal escape, and its length of 14 is given because the text
  // contains a zero byte.
  const Case cases[] = {
      {"counter too low",
       [](auto& txn) { txn.open_table(tables::kMeta).value().insert(meta_keys::kNextPuzzleId, 5).value(); },
       "puzzles: id 5 is not below next_puzzle_id 5"},
      {"a position value lost",
       [](auto& txn) {
         // The position after both moves of puzzle 3, a2b2 and a7a8q, hence ply 2 in the value
         // removed.
         auto key = core::identity_from_fen("Q7/8/8/8/8/8/1k6/4K3 b - - 0 2").value().first;
         txn.open_multimap_table(tables::kPuzzleHash).value().remove(key, 3 * 65536 + 2).value();
       },
       "puzzle_hash: missing row"},
      {"a position value too many",
       [](auto& txn) { txn.open_multimap_table(tables::kPuzzleHash).value().insert(42, 65536).value(); },
       "puzzle_hash: unexpected row 0x000000000000002a -> puzzle 1 ply 0"},
      {"a rating row for no puzzle",
       [](auto& txn) { txn.open_table(tables::kPuzzleByRating).value().insert(std::string("01500\0" "00000063", 14), 99).value(); },
       "puzzle_by_rating: unexpected row 01500\\x0000000063 -> 99"},
      {"a theme pair lost",
       [](auto& txn) { txn.open_multimap_table(tables::kPuzzleByTheme).value().remove("oneMove", 0).value(); },
       "puzzle_by_theme: missing row oneMove -> 0"},
      {"a theme count off",
       [](auto& txn) { txn.open_table(tables::kPuzzleThemeCounts).value().insert("endgame", 7).value(); },
       "puzzle_theme_counts: unexpected row endgame -> 7"},
      {"a record that does not decode",
       [](auto& txn) {
         const uint8_t junk[] = {1, 2, 3};
         txn.open_table(tables::kPuzzles).value().insert(2, zelk::ByteView(junk)).value();
       },
       "puzzles: record 2 does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Each case gets a fresh database, so one kind of damage cannot hide or cause another's
    // report.
    auto db = testing::open_db(dir.file("p.zelk"));
    testing::import_puzzle_text(*db, testing::puzzle_csv());
    // Clean before the edit, so whatever is reported afterwards comes from the damage.
    ASSERT_TRUE(testing::puzzles_consistent(*db));
    {
      auto txn = store::DbInternals::store(*db).begin_write().value();
      c.damage(txn);
      txn.commit().value();
    }
    auto report = check_puzzles(*db).value();
    ASSERT_FALSE(report.clean());
    bool listed = false;
    // One edit may upset several rows, so the expected problem may stand anywhere in the list and
    // others may accompany it.
    for (const auto& p : report.problems) listed |= p.starts_with(c.problem);
    EXPECT_TRUE(listed) << ::testing::PrintToString(report.problems);
  }
}

}  // namespace
}  // namespace store
