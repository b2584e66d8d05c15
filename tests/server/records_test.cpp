// The small shared records: the open status and its view, the job progress
// records with reset and finish, the result JSON, poisoning locks and the
// start-position cache's generations.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/locked.h"
#include "server/open_status.h"
#include "server/progress.h"

namespace server {
namespace {

using nlohmann::json;

// A fresh status counts as neither ready nor failed. ready_status() builds one that is ready from
// the start, and since no progress was ever set it still shows null there.
TEST(DbOpenStatus, PendingAndReadyViews) {
  DbOpenStatus pending;
  EXPECT_EQ(pending.view().to_json(), R"({"ready":false,"progress":null,"error":null})");
  DbOpenStatus ready = DbOpenStatus::ready_status();
  EXPECT_EQ(ready.view().to_json(), R"({"ready":true,"progress":null,"error":null})");
}

// A fraction is held as a whole number of thousandths: 0.9999 becomes 999.9, loses its fraction
// and is shown as 0.999. So an unfinished job is not rounded up to 1.
TEST(DbOpenStatus, ProgressIsClampedThousandthsWithTheFractionDropped) {
  struct Case {
    double fraction;
    uint32_t permille;
    double shown;
  };
  // 0.3 has no exact double, yet times 1000 it comes out at 300 and not 299. Values outside 0 to 1
  // are clamped to the nearer end, and NaN counts as 0. This has to be settled before the
  // conversion to an integer, which C++ leaves undefined for NaN and infinity.
  const Case cases[] = {
      {0.3, 300, 0.3},   {0.6, 600, 0.6},   {0.9, 900, 0.9},  {1.5, 1000, 1.0},
      {-0.2, 0, 0.0},    {0.0, 0, 0.0},     {0.9999, 999, 0.999},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0.0},
      {std::numeric_limits<double>::infinity(), 1000, 1.0},
  };
  for (const Case& c : cases) {
    DbOpenStatus s;
    s.set_progress(c.fraction);
    EXPECT_EQ(s.progress_permille.load(), c.permille) << c.fraction;
    // 0 is shown as 0, not as "no progress": a repair that has just begun.
    ASSERT_TRUE(s.view().progress.has_value()) << c.fraction;
    // Compared within a few units in the last place, because the view has to turn thousandths back
    // into a fraction.
    EXPECT_DOUBLE_EQ(*s.view().progress, c.shown) << c.fraction;
  }
}

// Ready, progress and error are kept side by side: setting one leaves the others as they were, so
// a status can be ready and carry an error at once. Of two errors the later one is shown.
TEST(DbOpenStatus, ReadyKeepsTheLastProgressAndErrorIsReplaced) {
  DbOpenStatus s;
  s.set_progress(0.6);
  s.set_ready();
  EXPECT_EQ(s.view().to_json(), R"({"ready":true,"progress":0.6,"error":null})");
  s.set_error("eerste");
  s.set_error("schijf \"vol\"");
  // to_json() returns finished text, so quotes inside the error must already be escaped in it.
  EXPECT_EQ(s.view().to_json(), R"({"ready":true,"progress":0.6,"error":"schijf \"vol\""})");
}

TEST(JobRecords, FreshRecordsAreIdleAndAnswerWithZeroes) {
  ImportProgress import;
  EXPECT_EQ(progress_json(import),
            json::parse(R"({"dl_total":0,"done":false,"downloaded":0,"error":null,"parsed":0,"phase":"idle",
                            "result":null,"running":false,"total":0})"));
  SacJobProgress job;
  EXPECT_EQ(progress_json(job),
            json::parse(R"({"done":false,"error":null,"parsed":0,"result":null,"running":false,"total":0})"));
  PuzzleImportProgress puzzles;
  EXPECT_EQ(progress_json(puzzles), progress_json(job));
}

// finish() ends a run and reset() prepares the next. Between the two, the counts, result and error
// stay readable, so a poller that comes late still gets the outcome.
TEST(JobRecords, ResetClearsTheLastOutcomeButNotRunning) {
  ImportProgress p;
  p.running.store(true);
  p.cancel.store(true);
  p.parsed.store(7);
  p.total.store(9);
  p.phase.store(2);
  p.downloaded.store(100);
  p.dl_total.store(200);
  // The values are games, new positions, occurrences, truncated games, cancelled and discarded.
  // The count of partly indexed games comes last and is left out here.
  p.store_result(ImportResult{3, 4, 5, 6, false, false});
  p.store_error("oud");
  p.finish();
  EXPECT_FALSE(p.running.load());
  EXPECT_TRUE(p.done.load());
  EXPECT_EQ(p.phase.load(), 0);

  p.running.store(true);  // what the start's swap did
  // reset() runs after the start has claimed the record by setting running. If it cleared that
  // flag too, the claimed job would look idle again.
  p.reset();
  EXPECT_EQ(progress_json(p),
            json::parse(R"({"dl_total":0,"done":false,"downloaded":0,"error":null,"parsed":0,"phase":"idle",
                            "result":null,"running":true,"total":0})"));
  // The cancel flag is not part of the JSON, so it is read directly.
  EXPECT_FALSE(p.cancel.load());

  SacJobProgress s;
  s.running.store(true);
  s.cancel.store(true);
  s.parsed.store(1);
  s.store_result(json{{"x", 1}});
  s.store_error("e");
  s.reset();
  EXPECT_EQ(progress_json(s),
            json::parse(R"({"done":false,"error":null,"parsed":0,"result":null,"running":true,"total":0})"));
}

TEST(JobRecords, PhaseTextsAndResultKeyOrder) {
  ImportProgress p;
  // Phase 3 has no text of its own and falls back to "idle".
  const std::pair<uint8_t, const char*> phases[] = {{0, "idle"}, {1, "downloading"}, {2, "importing"}, {3, "idle"}};
  for (auto [phase, text] : phases) {
    p.phase.store(phase);
    EXPECT_EQ(progress_json(p)["phase"], text);
  }
  // A discarded import: the counts are 0 and the keys come in ascending order.
  ImportResult discarded{0, 0, 0, 0, true, true};
  EXPECT_EQ(to_json(discarded).dump(),
            R"({"cancelled":true,"discarded":true,"games":0,"new_positions":0,"occurrences":0,)"
            R"("partly_indexed_games":0,"truncated_games":0})");
  // Four different numbers, so that two swapped fields would show: 1 puzzle, 2 positions indexed,
  // 3 skipped, 4 truncated.
  EXPECT_EQ(to_json(PuzzleImportResult{1, 2, 3, 4, false}).dump(),
            R"({"cancelled":false,"positions_indexed":2,"puzzles":1,"skipped":3,"truncated":4})");
}

TEST(JobRecords, AnswersOfEachShapeByteForByte) {
  ImportProgress downloading;
  downloading.running.store(true);
  downloading.phase.store(1);
  downloading.downloaded.store(300);
  downloading.dl_total.store(400);
  ImportProgress imported;
  imported.parsed.store(7);
  imported.total.store(9);
  imported.phase.store(2);
  imported.store_result(ImportResult{7, 40, 560, 1, false, false, 2});
  // finish() sets the phase back to 0, which is why the expected text says "idle" although phase 2
  // was stored.
  imported.finish();
  SacJobProgress job;
  job.parsed.store(3);
  job.total.store(5);
  // The keys go in unsorted and come out as cancelled, classified, total.
  job.store_result(json{{"total", 5}, {"cancelled", false}, {"classified", 3}});
  job.finish();
  PuzzleImportProgress puzzles;
  puzzles.running.store(true);
  puzzles.parsed.store(12);
  // Storing an error does not end the job: without finish() the answer still says running and not
  // done.
  puzzles.store_error("regel 3: \"kapot\"");
  PuzzleImportProgress puzzled;
  puzzled.store_result(PuzzleImportResult{2, 30, 1, 0, true});
  puzzled.finish();
  const std::pair<json, const char*> cases[] = {
      {progress_json(downloading),
       R"({"dl_total":400,"done":false,"downloaded":300,"error":null,"parsed":0,"phase":"downloading",)"
       R"("result":null,"running":true,"total":0})"},
      {progress_json(imported),
       R"({"dl_total":0,"done":true,"downloaded":0,"error":null,"parsed":7,"phase":"idle","result":)"
       R"({"cancelled":false,"discarded":false,"games":7,"new_positions":40,"occurrences":560,)"
       R"("partly_indexed_games":2,"truncated_games":1},)"
       R"("running":false,"total":9})"},
      {progress_json(job),
       R"({"done":true,"error":null,"parsed":3,"result":{"cancelled":false,"classified":3,"total":5},)"
       R"("running":false,"total":5})"},
      {progress_json(puzzles),
       R"({"done":false,"error":"regel 3: \"kapot\"","parsed":12,"result":null,"running":true,"total":0})"},
      {progress_json(puzzled),
       R"({"done":true,"error":null,"parsed":0,"result":{"cancelled":true,"positions_indexed":30,"puzzles":2,)"
       R"("skipped":1,"truncated":0},"running":false,"total":0})"},
  };
  // Compares the dumped text, since equality of JSON values would not notice a different key
  // order.
  for (const auto& [answer, text] : cases) EXPECT_EQ(answer.dump(), text);
}

TEST(Locked, APanicWhileHeldPoisonsTheLockForEveryLaterTaker) {
  Locked<int> value(1);
  // The panic unwinds through the guard's scope, and the guard's release during that unwinding
  // marks the lock. The value may be half changed by then, as the 2 written here shows.
  EXPECT_THROW(
      {
        auto guard = value.lock();
        *guard = 2;
        base::panic("half-changed");
      },
      base::Panic);
  EXPECT_TRUE(value.poisoned());
  EXPECT_THROW(value.lock(), base::Panic);
  // Asked twice because the first refusal must not clear the mark. lock_unless_poisoned() reports
  // the same state as an empty optional instead of throwing.
  EXPECT_THROW(value.lock(), base::Panic);
  EXPECT_FALSE(value.lock_unless_poisoned().has_value());

  // A guard taken and released without a panic leaves the lock healthy,
  // also when an exception was already in flight when it was taken.
  Locked<int> other(0);
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    auto guard = other.lock();
    *guard = 1;
  }
  EXPECT_FALSE(other.poisoned());
  EXPECT_EQ(*other.lock(), 1);
}

TEST(Locked, APoisonedRecordLockPanicsInThePoller) {
  SacJobProgress p;
  // An ordinary exception poisons the lock just as a panic does.
  EXPECT_THROW(
      {
        auto guard = p.error.lock();
        throw std::runtime_error("while storing");
      },
      std::runtime_error);
  // progress_json takes the error lock to read the text, so the poisoning reaches the poller as a
  // panic.
  EXPECT_THROW(progress_json(p), base::Panic);
}

// lookup() hands out the current generation along with the answer, and clear() moves on to a new
// one. fill() compares the two, which lets an answer be computed without holding the cache.
TEST(StartCache, AFillComputedBeforeAClearIsDropped) {
  StartCache cache;
  auto before = cache.lookup();
  EXPECT_EQ(before.answer, nullptr);

  // An answer computed from the generation handed out before a clear.
  cache.clear();
  // Without the refusal, a total counted before the clear would be served as current until the
  // next clear.
  EXPECT_FALSE(cache.fill(before.generation, json{{"total", 1}}));
  EXPECT_EQ(cache.lookup().answer, nullptr);

  // A fill of the current generation is stored; a later one of the same
  // generation replaces it (two requests computing the same answer).
  auto now = cache.lookup();
  EXPECT_TRUE(cache.fill(now.generation, json{{"total", 2}}));
  EXPECT_TRUE(cache.fill(now.generation, json{{"total", 3}}));
  ASSERT_NE(cache.lookup().answer, nullptr);
  EXPECT_EQ(*cache.lookup().answer, json({{"total", 3}}));

  cache.clear();
  EXPECT_EQ(cache.lookup().answer, nullptr);
  // The generation that was accepted twice above is outdated by the second clear.
  EXPECT_FALSE(cache.fill(now.generation, json{{"total", 4}}));
}

}  // namespace
}  // namespace server
