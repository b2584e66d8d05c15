// The job protocol through the routes the page uses, and through jobs of
// the tests' own in the same slots: the start guard and its refusal, reset,
// progress polls, cancel that leaves the job running until its own finish,
// the reclassification job, a job that panics, a poisoned record lock, and
// the main database held by a running job.
//
// A reclassification is held mid-run by keeping the store's write lock: it
// writes its classifications in chunks of 512 and cannot finish (not even
// after a cancel) before that write, so every "still running" below is
// certain, not a matter of timing.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "server/jobs.h"
#include "server_fixture.h"
#include "store/db.h"
#include "support/db_internals.h"

namespace server {
namespace {

using testing::json;
using testing::kPatience;
using testing::StateFixture;

// `n` games that the opening catalogue names (a Ruy Lopez).
std::string ruy_lopez_games(int n) {
  std::string pgn;
  for (int i = 0; i < n; ++i) {
    pgn += "[White \"W" + std::to_string(i) + "\"]\n[Black \"B\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 a6 *\n\n";
  }
  return pgn;
}

void import_into(store::Db& db, const std::string& pgn) {
  pgn::MemorySource source(pgn);
  auto stats = db.import_batched(source, 50000, nullptr);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
}

json idle_import = json::parse(R"({"dl_total":0,"done":false,"downloaded":0,"error":null,"parsed":0,
                                   "phase":"idle","result":null,"running":false,"total":0})");
json idle_job = json::parse(R"({"done":false,"error":null,"parsed":0,"result":null,"running":false,"total":0})");

TEST(JobRoutes, ProgressBeforeAnyJobIsIdle) {
  StateFixture s;
  EXPECT_EQ(s.ok("GET", "/api/import/progress"), idle_import);
  EXPECT_EQ(s.ok("GET", "/api/openings/reclassify/progress"), idle_job);
}

TEST(JobRoutes, ReclassifyingAnEmptyDatabaseFinishesWithZeroes) {
  StateFixture s;
  EXPECT_EQ(s.ok("POST", "/api/openings/reclassify"), json({{"started", true}}));
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  const json finished = s.ok("GET", "/api/openings/reclassify/progress");
  EXPECT_EQ(finished, json::parse(R"({"done":true,"error":null,"parsed":0,"running":false,"total":0,
                                      "result":{"cancelled":false,"classified":0,"total":0}})"));
  // The outcome stays until the next start.
  EXPECT_EQ(s.ok("GET", "/api/openings/reclassify/progress"), finished);
}

TEST(JobRoutes, CancelLeavesTheJobRunningUntilItStoredItsOutcome) {
  StateFixture s;
  import_into(*s.state->db(), ruy_lopez_games(2000));
  auto writer = store::DbInternals::hold_writer(*s.state->db());

  EXPECT_EQ(s.ok("POST", "/api/openings/reclassify"), json({{"started", true}}));
  EXPECT_EQ(s.failure("POST", "/api/openings/reclassify"), "er loopt al een openingsherkenning");
  EXPECT_EQ(s.ok("POST", "/api/openings/reclassify/cancel"), json({{"cancelling", true}}));
  json progress = s.ok("GET", "/api/openings/reclassify/progress");
  EXPECT_EQ(progress["running"], true);
  EXPECT_EQ(progress["done"], false);
  EXPECT_EQ(progress["result"], nullptr);
  EXPECT_EQ(s.failure("POST", "/api/openings/reclassify"), "er loopt al een openingsherkenning");

  (void)writer->abort();
  writer.reset();
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  progress = s.ok("GET", "/api/openings/reclassify/progress");
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["result"]["cancelled"], true);
  EXPECT_EQ(progress["result"]["total"], 2000);
  EXPECT_LT(progress["result"]["classified"].get<uint64_t>(), 2000u);
  EXPECT_EQ(progress["total"], 2000);
}

TEST(JobRoutes, ACancelWithNoJobIsClearedByTheNextStart) {
  StateFixture s;
  import_into(*s.state->db(), ruy_lopez_games(600));
  EXPECT_EQ(s.ok("POST", "/api/openings/reclassify/cancel"), json({{"cancelling", true}}));
  EXPECT_EQ(s.ok("POST", "/api/import/cancel"), json({{"cancelling", true}}));
  EXPECT_EQ(s.ok("GET", "/api/import/progress"), idle_import);  // a cancel only sets the flag

  EXPECT_EQ(s.ok("POST", "/api/openings/reclassify"), json({{"started", true}}));
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  const json progress = s.ok("GET", "/api/openings/reclassify/progress");
  EXPECT_EQ(progress["result"], json::parse(R"({"cancelled":false,"classified":600,"total":600})"));
  EXPECT_EQ(progress["parsed"], 512);  // the last report, after the 512th game
  EXPECT_EQ(progress["total"], 600);
  auto classified = s.state->db()->classified_opening(0);
  ASSERT_TRUE(classified.has_value());
  ASSERT_TRUE(classified->has_value());
  EXPECT_EQ((*classified)->eco, "C70");
}

// The import slot with a job of the test's own, held at a gate: a cancel
// through the route leaves it running and a new start refused until it
// has stored its outcome.
TEST(JobProtocol, ImportCancelKeepsTheSlotTakenUntilTheJobsOwnFinish) {
  StateFixture s;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto claim = claim_job(s.state->import, kImportRunning);
  ASSERT_TRUE(claim.has_value());
  claim->record().reset();
  claim->record().phase.store(2);
  ImportProgress& record = s.state->import;
  spawn_job(s.state, *std::move(claim), [&record, opened]() -> runtime::Task<Result<ImportResult>> {
    auto wait_for_gate = [opened] { opened.wait(); };  // named: see run_blocking
    co_await runtime::run_blocking(std::move(wait_for_gate));
    ImportResult r;
    r.cancelled = record.cancel.load();
    co_return r;
  });

  EXPECT_EQ(s.ok("POST", "/api/import/cancel"), json({{"cancelling", true}}));
  json progress = s.ok("GET", "/api/import/progress");
  EXPECT_EQ(progress["running"], true);
  EXPECT_EQ(progress["phase"], "importing");
  auto second = claim_job(s.state->import, kImportRunning);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "er loopt al een import");

  gate.set_value();
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  progress = s.ok("GET", "/api/import/progress");
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["phase"], "idle");
  EXPECT_EQ(progress["result"]["cancelled"], true);
  EXPECT_TRUE(claim_job(s.state->import, kImportRunning).has_value());
}

TEST(JobProtocol, AStartRefusedAfterTheSwapLeavesTheSlotFree) {
  StateFixture s;
  {
    auto claim = claim_job(s.state->sync_dl, kDownloadRunning);
    ASSERT_TRUE(claim.has_value());
    EXPECT_TRUE(s.state->sync_dl.running.load());
  }  // refused: dropped without a job
  EXPECT_FALSE(s.state->sync_dl.running.load());
  EXPECT_TRUE(claim_job(s.state->sync_dl, kDownloadRunning).has_value());
}

// A panic ends the job, never the program: its description becomes the
// job's error and the record is finished, wherever in the job it happened.
TEST(JobProtocol, APanicInAJobIsStoredAsItsErrorAndTheJobFinishes) {
  StateFixture s;
  auto run = [&](auto work) {
    auto claim = claim_job(s.state->sac_scan, kScanRunning);
    EXPECT_TRUE(claim.has_value());
    claim->record().reset();
    spawn_job(s.state, *std::move(claim), std::move(work));
    EXPECT_TRUE(s.state->jobs.wait_idle(kPatience));
    return progress_json(s.state->sac_scan);
  };
  const json in_blocking_work = run([]() -> runtime::Task<Result<json>> {
    co_await runtime::run_blocking([] { base::panic("kapot in de blokkerende taak"); });
    co_return json{{"nooit", true}};
  });
  EXPECT_EQ(in_blocking_work["error"], "taak afgebroken door een interne fout: kapot in de blokkerende taak");
  EXPECT_EQ(in_blocking_work["result"], nullptr);
  EXPECT_EQ(in_blocking_work["done"], true);
  EXPECT_EQ(in_blocking_work["running"], false);

  const json in_the_task = run([]() -> runtime::Task<Result<json>> {
    base::panic("kapot in de taak");
    co_return json{};
  });
  EXPECT_EQ(in_the_task["error"], "taak afgebroken door een interne fout: kapot in de taak");
  EXPECT_EQ(in_the_task["done"], true);

  const json failed = run([]() -> runtime::Task<Result<json>> { co_return base::fail(std::string("mislukt")); });
  EXPECT_EQ(failed["error"], "mislukt");
  EXPECT_EQ(failed["result"], nullptr);

  // The program goes on: the next job of the slot runs normally.
  const json fine = run([]() -> runtime::Task<Result<json>> { co_return json{{"ok", true}}; });
  EXPECT_EQ(fine["result"], json({{"ok", true}}));
  EXPECT_EQ(fine["error"], nullptr);
}

// A poisoned manager lock: the reclassification panics when it takes its
// database; that panic is stored as its error and the job finishes.
TEST(JobProtocol, APoisonedManagerLockEndsTheJobNotTheProgram) {
  StateFixture s;
  EXPECT_THROW(
      {
        auto dbs = s.state->dbs.lock();
        base::panic("midden in een bewerking");
      },
      base::Panic);
  EXPECT_EQ(s.ok("POST", "/api/openings/reclassify"), json({{"started", true}}));
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  const json progress = s.ok("GET", "/api/openings/reclassify/progress");
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["error"], "taak afgebroken door een interne fout: lock poisoned by an earlier panic");
}

// A job whose record's result lock is poisoned cannot store its result: it
// stores the failure instead and still finishes; the poll then panics.
TEST(JobProtocol, APoisonedResultLockStillFinishesTheJob) {
  StateFixture s;
  EXPECT_THROW(
      {
        auto result = s.state->import.result.lock();
        base::panic("tijdens het opslaan");
      },
      base::Panic);
  auto claim = claim_job(s.state->import, kImportRunning);
  ASSERT_TRUE(claim.has_value());
  spawn_job(s.state, *std::move(claim), []() -> runtime::Task<Result<ImportResult>> { co_return ImportResult{}; });
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  EXPECT_FALSE(s.state->import.running.load());
  EXPECT_TRUE(s.state->import.done.load());
  EXPECT_EQ(*s.state->import.error.lock(), "taak afgebroken door een interne fout: lock poisoned by an earlier panic");
  EXPECT_THROW(s.call("GET", "/api/import/progress"), base::Panic);
}

// While a job works on the main database it can be neither emptied nor
// archived; once the job has finished it can.
TEST(JobProtocol, TheMainDatabaseHeldByAJobIsNotEmptiedOrArchived) {
  StateFixture s;
  std::promise<void> taken;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto claim = claim_job(s.state->sac_scan, kScanRunning);
  ASSERT_TRUE(claim.has_value());
  Shared state = s.state;
  spawn_job(s.state, *std::move(claim), [state, &taken, opened]() -> runtime::Task<Result<json>> {
    JobDb db = state->active_for_job();
    taken.set_value();
    auto wait_for_gate = [opened] { opened.wait(); };  // named: see run_blocking
    co_await runtime::run_blocking(std::move(wait_for_gate));
    co_return json{{"games", (*db).stats()->games}};
  });
  taken.get_future().wait();

  const std::string busy = "de referentie-database is in gebruik door een lopende taak";
  EXPECT_EQ(s.state->dbs.lock()->archive_main().error(), busy);
  EXPECT_EQ(s.state->dbs.lock()->delete_main().error(), busy);
  EXPECT_FALSE(std::filesystem::exists(s.root / "archive"));

  gate.set_value();
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  EXPECT_EQ(progress_json(s.state->sac_scan)["result"], json({{"games", 0}}));
  EXPECT_TRUE(s.state->dbs.lock()->delete_main().has_value());
  EXPECT_TRUE(s.state->dbs.lock()->archive_main().has_value());
}

}  // namespace
}  // namespace server
