// The puzzle import through its command and the progress and cancel
// routes: the started answer and the record at the end, compressed files,
// the start's refusals and what they leave in the record, a cancel that
// only asks the job to stop, a damaged file, the private copy, and the
// rule that a puzzle import and a download of a new puzzle database never
// run together.
//
// A job is held before it touches the puzzle database by keeping the
// manager's lock, which the job takes first to fetch its handle: every
// "still running" below is certain, not a matter of timing.
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "puzzle_fixture.h"
#include "store/db.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using store::testing::many_rows;
using store::testing::puzzle_csv;
using testing::json;
using testing::kIdlePuzzleProgress;
using testing::kPatience;
using testing::PuzzleFixture;
using testing::read_file;

// This process's private copies in the temporary folder.
std::vector<fs::path> copy_folders() {
  const std::string prefix = fmt::format("marolin-puzzles-{}-", ::getpid());
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

// The same collection as plain text, with CRLF line ends, gzip and zstd
// gives the same record at the end; the copy is gone, the chosen file
// unchanged, and the puzzles are in the puzzle database only.
TEST(PuzzleImportJob, ImportsThroughTheCommand) {
  const std::string text = puzzle_csv();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", text},
      {"crlf", puzzle_csv(store::testing::kPuzzleRows, "\r\n")},
      {"gzip", store::testing::gzip(text)},
      {"zstd", store::testing::zstd(text)},
  };
  std::optional<json> first_end;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PuzzleFixture s;
    const auto copies_before = copy_folders();
    EXPECT_EQ(s.ok("GET", "/api/import-puzzles/progress"), kIdlePuzzleProgress);
    const std::string path = s.write(std::string("chosen-") + c.name, c.bytes);

    auto started = s.start(path);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->dump(), R"({"started":true,"total":7})");  // the header and six rows
    ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));

    const json end = s.ok("GET", "/api/import-puzzles/progress");
    EXPECT_EQ(end["done"], true);
    EXPECT_EQ(end["running"], false);
    EXPECT_EQ(end["error"], nullptr);
    EXPECT_EQ(end["parsed"], 6);
    EXPECT_EQ(end["total"], 7);
    EXPECT_EQ(end["result"]["puzzles"], 6);
    EXPECT_EQ(end["result"]["cancelled"], false);
    EXPECT_EQ(end["result"]["skipped"], 0);
    EXPECT_EQ(end["result"]["truncated"], 0);
    EXPECT_GT(end["result"]["positions_indexed"].get<uint64_t>(), 6u);
    if (!first_end) first_end = end;
    EXPECT_EQ(end, *first_end);
    // The outcome stays until the next start.
    EXPECT_EQ(s.ok("GET", "/api/import-puzzles/progress"), end);

    EXPECT_EQ(copy_folders(), copies_before);
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_TRUE(store::testing::puzzles_consistent(*s.state->puzzles_db()));
    EXPECT_EQ(store::check_puzzles(*s.state->db()).value().puzzles, 0u);
  }
}

// Refused starts: the messages, what each leaves in the record, and that a
// new import can start at once afterwards.
TEST(PuzzleImportJob, RefusedStarts) {
  PuzzleFixture s;
  const std::string good = s.write("good.csv", puzzle_csv());
  const json finished = s.import(good);
  ASSERT_EQ(finished["result"]["puzzles"], 6);

  // No open database: nothing is touched.
  EXPECT_EQ(s.rt.block_on(start_puzzle_import(nullptr, good)).error(), "db gesloten");
  EXPECT_EQ(s.ok("GET", "/api/import-puzzles/progress"), finished);

  // Failures after the claim leave the record reset and the slot free.
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {s.dir.file("missing.csv"), "bestand bestaat niet: " + s.dir.file("missing.csv")},
      {"", "bestand bestaat niet: "},
      // A folder passes the existence test, counts nothing and does not copy.
      {s.dir.file(""), "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto copies_before = copy_folders();
    auto refused = s.start(c.path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(s.ok("GET", "/api/import-puzzles/progress"), kIdlePuzzleProgress);
    EXPECT_EQ(copy_folders(), copies_before);
  }
  EXPECT_EQ(s.import(good)["result"]["puzzles"], 6);
  EXPECT_EQ(store::check_puzzles(*s.state->puzzles_db()).value().puzzles, 12u);
}

// A cancel only asks the job to stop: until the job has stored its outcome
// the record reads running and a new start is refused with the running
// import's record untouched. The job reads the flag every 500 rows, so a
// file of fewer rows is imported whole.
TEST(PuzzleImportJob, CancelLeavesTheJobRunningUntilItsOwnFinish) {
  struct Case {
    size_t rows;
    json result;
    uint64_t parsed;
  };
  const Case cases[] = {
      {1200, json::parse(R"({"cancelled":true,"positions_indexed":0,"puzzles":0,"skipped":0,"truncated":0})"), 500},
      {499, json::parse(R"({"cancelled":false,"positions_indexed":1497,"puzzles":499,"skipped":0,"truncated":0})"),
       499},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    PuzzleFixture s;
    const std::string path = s.write("in.csv", puzzle_csv(many_rows(c.rows)));
    const std::string other = s.write("other.csv", puzzle_csv());
    {
      auto held = s.state->dbs.lock();  // the job waits for its database handle
      auto started = s.start(path);
      ASSERT_TRUE(started.has_value()) << started.error();
      const json running = s.ok("GET", "/api/import-puzzles/progress");
      EXPECT_EQ(running, json({{"done", false}, {"error", nullptr}, {"parsed", 0}, {"result", nullptr},
                               {"running", true}, {"total", c.rows + 1}}));
      EXPECT_EQ(s.start(other).error(), "er loopt al een puzzel-import");
      EXPECT_EQ(s.ok("POST", "/api/import-puzzles/cancel", json::object()), json({{"cancelling", true}}));
      EXPECT_EQ(s.ok("GET", "/api/import-puzzles/progress"), running);
      EXPECT_EQ(s.start(other).error(), "er loopt al een puzzel-import");
      EXPECT_TRUE(s.state->puzzle_import.cancel.load());
    }
    ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
    EXPECT_EQ(s.ok("GET", "/api/import-puzzles/progress"),
              json({{"done", true}, {"error", nullptr}, {"parsed", c.parsed}, {"result", c.result},
                    {"running", false}, {"total", c.rows + 1}}));
    EXPECT_TRUE(store::testing::puzzles_consistent(*s.state->puzzles_db()));
    // The next start clears the flag and runs to its end.
    EXPECT_EQ(s.import(other)["result"]["cancelled"], false);
  }
}

TEST(PuzzleImportJob, CancelWithNoJobIsClearedByTheNextStart) {
  PuzzleFixture s;
  EXPECT_EQ(s.ok("POST", "/api/import-puzzles/cancel"), json({{"cancelling", true}}));
  EXPECT_EQ(s.ok("GET", "/api/import-puzzles/progress"), kIdlePuzzleProgress);
  const json end = s.import(s.write("in.csv", puzzle_csv(many_rows(1200))));
  EXPECT_EQ(end["result"]["cancelled"], false);
  EXPECT_EQ(end["result"]["puzzles"], 1200);
}

// A damaged compressed file: it counts nothing, so the start answers a
// total of 0; the batches before the damage stay and the error says so.
TEST(PuzzleImportJob, DamagedFileKeepsTheBatchesBeforeTheDamage) {
  PuzzleFixture s;
  const std::string zs = store::testing::zstd(puzzle_csv(many_rows(store::kPuzzleBatchSize + 5000)));
  auto started = s.start(s.write("cut.csv.zst", zs.substr(0, zs.size() - 64)));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->dump(), R"({"started":true,"total":0})");
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  const json end = s.ok("GET", "/api/import-puzzles/progress");
  EXPECT_EQ(end["done"], true);
  EXPECT_EQ(end["result"], nullptr);
  const std::string error = end["error"];
  EXPECT_TRUE(error.starts_with("zstd: ")) << error;
  EXPECT_TRUE(error.ends_with(fmt::format(" ({} puzzels al opgeslagen)", store::kPuzzleBatchSize))) << error;
  const auto report = store::check_puzzles(*s.state->puzzles_db()).value();
  EXPECT_EQ(report.puzzles, store::kPuzzleBatchSize);
  EXPECT_TRUE(report.clean());
}

// The job with the cancel flag set before it starts, through its own
// spawn: it stops at row 500 with nothing stored.
TEST(PuzzleImportJob, JobStopsAtRow500WhenCancelledBeforeItReads) {
  PuzzleFixture s;
  auto copy = store::PuzzleFileCopy::make(s.write("in.csv", puzzle_csv(many_rows(800))));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  const std::string copy_path = copy->path();
  auto claim = claim_job(s.state->puzzle_import, kPuzzleImportRunning);
  ASSERT_TRUE(claim.has_value());
  claim->record().reset();
  claim->record().cancel.store(true);
  spawn_puzzle_import_job(s.state, *std::move(claim), *std::move(copy));
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  const json end = s.ok("GET", "/api/import-puzzles/progress");
  EXPECT_EQ(end["parsed"], 500);
  EXPECT_EQ(end["result"], json::parse(R"({"cancelled":true,"positions_indexed":0,"puzzles":0,"skipped":0,"truncated":0})"));
  EXPECT_FALSE(fs::exists(copy_path));
}

// A download holding its slot refuses the import; an import refuses a
// download of "puzzles" (the download's start asks once it holds its own
// slot and has read its artifact) but not one of "games". A refused start
// leaves the other job's record as it was and its own slot free.
TEST(PuzzleDownloadExclusion, EachRefusesTheOther) {
  PuzzleFixture s;
  const std::string path = s.write("in.csv", puzzle_csv());
  const json finished = s.import(path);
  {
    auto download = claim_job(s.state->sync_dl, kDownloadRunning);
    ASSERT_TRUE(download.has_value());
    EXPECT_EQ(s.start(path).error(), "er loopt al een download");
    EXPECT_FALSE(s.state->puzzle_import.running.load());
    EXPECT_EQ(s.ok("GET", "/api/import-puzzles/progress"), finished);
  }
  EXPECT_FALSE(s.state->sync_dl.running.load());
  {
    auto held = s.state->dbs.lock();  // keeps the import running
    ASSERT_TRUE(s.start(path).has_value());
    EXPECT_EQ(s.failure("POST", "/api/sync/download", json{{"artifact", "puzzles"}}), "er loopt al een puzzel-import");
    EXPECT_FALSE(s.state->sync_dl.running.load());
    auto puzzles = keep_download_apart(claim_job(s.state->sync_dl, kDownloadRunning).value(), *s.state, "puzzles");
    ASSERT_FALSE(puzzles.has_value());
    EXPECT_EQ(puzzles.error(), "er loopt al een puzzel-import");
    EXPECT_FALSE(s.state->sync_dl.running.load());
    auto games = keep_download_apart(claim_job(s.state->sync_dl, kDownloadRunning).value(), *s.state, "games");
    ASSERT_TRUE(games.has_value());
    EXPECT_TRUE(s.state->sync_dl.running.load());
    EXPECT_TRUE(s.state->puzzle_import.running.load());
  }
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  EXPECT_FALSE(s.state->sync_dl.running.load());
  EXPECT_TRUE(keep_download_apart(claim_job(s.state->sync_dl, kDownloadRunning).value(), *s.state, "puzzles"));
}

// An import start and a puzzle download start race, many times: never do
// both get through. The import's job is held at its database handle and
// the download keeps its slot until the round is checked, so two winners
// would be two jobs running at once.
TEST(PuzzleDownloadExclusion, RacingStartsNeverBothRun) {
  PuzzleFixture s;
  const std::string path = s.write("in.csv", puzzle_csv());
  for (int round = 0; round < 300; ++round) {
    std::optional<JobClaim<SacJobProgress>> download;
    Result<json> import = base::fail(std::string("not run"));
    {
      auto held = s.state->dbs.lock();
      std::latch go(2);
      std::thread importer([&] {
        go.arrive_and_wait();
        import = s.start(path);
      });
      std::thread downloader([&] {
        go.arrive_and_wait();
        // The download start's order: claim, reset, read the artifact, check.
        auto claim = claim_job(s.state->sync_dl, kDownloadRunning);
        if (!claim) return;
        claim->record().reset();
        auto kept = keep_download_apart(*std::move(claim), *s.state, "puzzles");
        if (kept) download.emplace(*std::move(kept));
      });
      importer.join();
      downloader.join();
      ASSERT_FALSE(import.has_value() && download.has_value()) << "round " << round;
      if (!import) {
        EXPECT_TRUE(import.error() == "er loopt al een download") << import.error();
      }
    }
    download.reset();
    ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
    ASSERT_FALSE(s.state->puzzle_import.running.load());
    ASSERT_FALSE(s.state->sync_dl.running.load());
  }
}

}  // namespace
}  // namespace server
