// The sacrifice scan as a job, through its routes: the query read into the
// scan's settings, the progress answer, the start guard, cancel, a failing
// scan, and the main database that cannot be emptied or archived while a
// scan holds it.
//
// A scan is held before its final write by keeping the store's write lock:
// its walk reads without waiting, but it cannot store its candidates (and
// so cannot finish) until the test lets go, so every "still running" below
// is certain. A scan is held before its walk by keeping the manager's lock,
// which the job takes to find its database; the job's first steps run on
// the worker that serves the start, so that start is sent from a thread of
// its own.
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sacrifice_fixture.h"
#include "server/jobs.h"
#include "store/db.h"
#include "store/sacrifice_review.h"
#include "store/sacrifice_scan.h"
#include "support/db_internals.h"

namespace server {
namespace {

using store::testing::kEnPassant;
using store::testing::kExchange;
using store::testing::kGreekGift;
using store::testing::kHungKnight;
using store::testing::kLegal;
using store::testing::kWorked;
using testing::json;
using testing::Keys;
using testing::kPatience;
using testing::SacrificeState;

const json kIdle = json::parse(R"({"done":false,"error":null,"parsed":0,"result":null,"running":false,"total":0})");

// The candidates of the fixture's games under the route's defaults.
const Keys kDefaultKeys = {{kLegal, 9}, {kHungKnight, 5}, {kWorked, 21}};

TEST(SacrificeScanJob, DefaultsAndTheFinishedProgress) {
  SacrificeState s;
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/scan/progress"), kIdle);
  const json finished = s.scan();
  EXPECT_EQ(finished, json::parse(R"({"done":true,"error":null,"parsed":6,"result":{"found":3},
                                      "running":false,"total":6})"));
  EXPECT_EQ(s.stored(), kDefaultKeys);
  // The outcome stays until the next start; a body is ignored.
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/scan/progress"), finished);
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/scan?min_loss_cp=200", json{{"min_loss_cp", 900}}),
            json({{"started", true}}));
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/scan/progress")["result"], json({{"found", 4}}));
}

TEST(SacrificeScanJob, QueryKeysBecomeTheScansSettings) {
  struct Case {
    const char* query;
    Keys expected;
  };
  const Keys per_piece = {{kExchange, 24}, {kLegal, 9}, {kEnPassant, 4}, {kHungKnight, 5}, {kWorked, 21}};
  const std::vector<Case> cases = {
      {"", kDefaultKeys},
      {"?mode=per_piece", per_piece},
      // Only "per_piece" exactly selects the per-piece floors; the general
      // floor is not read in per-piece mode.
      {"?mode=PER_PIECE", kDefaultKeys},
      {"?mode=per_piece&min_loss_cp=5000", per_piece},
      {"?min_loss_cp=200", {{kGreekGift, 13}, {kLegal, 9}, {kHungKnight, 5}, {kWorked, 21}}},
      {"?min_loss_cp=abc", kDefaultKeys},
      {"?min_loss_cp=200&sustain_plies=-1", {{kGreekGift, 13}, {kLegal, 9}, {kHungKnight, 5}, {kWorked, 21}}},
      {"?mode=per_piece&queen_cp=800", {{kExchange, 24}, {kEnPassant, 4}, {kHungKnight, 5}, {kWorked, 21}}},
      {"?piece=q", {{kLegal, 9}}},
      {"?piece=queen", {{kLegal, 9}}},
      {"?piece=N", {{kHungKnight, 5}, {kWorked, 21}}},
      {"?trade=T+x+L%7CP", {{kExchange, 24}}},
      // Only "0" turns the pattern's own floor off.
      {"?trade=T%20x%20L|P&trade_auto_floor=false", {{kExchange, 24}}},
      {"?trade=T%20x%20L|P&trade_auto_floor=0", {}},
      {"?trade=", kDefaultKeys},
  };
  SacrificeState s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json progress = s.scan(c.query);
    EXPECT_EQ(progress["error"], nullptr);
    EXPECT_EQ(progress["result"], json({{"found", c.expected.size()}}));
    EXPECT_EQ(s.stored(), c.expected);  // replace mode: nothing of the scan before
  }
}

TEST(SacrificeScanJob, AppendOnlyForOneAndTheUsersVerdictsSurvive) {
  SacrificeState s;
  ASSERT_EQ(s.scan("?piece=Q")["result"], json({{"found", 1}}));
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/verdict", json::parse(R"({"game_id":2,"ply":9,"verdict":"blunder"})")),
            json({{"ok", true}}));
  // "true" is not "1": the table is replaced.
  EXPECT_EQ(s.scan("?piece=N&append=true")["result"], json({{"found", 2}}));
  EXPECT_EQ(s.stored(), (Keys{{kHungKnight, 5}, {kWorked, 21}}));
  // Appended: only keys not stored yet are written and counted.
  EXPECT_EQ(s.scan("?append=1")["result"], json({{"found", 1}}));
  EXPECT_EQ(s.stored(), kDefaultKeys);
  const json listed = s.ok("GET", "/api/sacrifices?verdict=blunder");
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["hits"][0]["game_id"], kLegal);
}

TEST(SacrificeScanJob, AnEmptyDatabaseFinishesWithNothingFound) {
  testing::StateFixture s;
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/scan"), json({{"started", true}}));
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/scan/progress"),
            json::parse(R"({"done":true,"error":null,"parsed":0,"result":{"found":0},"running":false,"total":0})"));
}

// A second start is refused while a scan runs and changes nothing; a cancel
// that comes after the walk leaves the job running until it has written.
TEST(SacrificeScanJob, ASecondStartIsRefusedWhileAScanRuns) {
  SacrificeState s;
  auto writer = store::DbInternals::hold_writer(*s.state->db());
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/scan?piece=Q"), json({{"started", true}}));
  ASSERT_TRUE(SacrificeState::wait_until([&] { return s.state->sac_scan.parsed.load() == 6; }));

  EXPECT_EQ(s.failure("POST", "/api/sacrifices/scan"), "er loopt al een scan");
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/scan/cancel"), json({{"cancelling", true}}));
  const json running = s.ok("GET", "/api/sacrifices/scan/progress");
  EXPECT_EQ(running, json::parse(R"({"done":false,"error":null,"parsed":6,"result":null,"running":true,"total":6})"));
  EXPECT_EQ(s.failure("POST", "/api/sacrifices/scan"), "er loopt al een scan");

  (void)writer->abort();
  writer.reset();
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  // The first start's settings, untouched by the refused ones.
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/scan/progress"),
            json::parse(R"({"done":true,"error":null,"parsed":6,"result":{"found":1},"running":false,"total":6})"));
  EXPECT_EQ(s.stored(), (Keys{{kLegal, 9}}));
}

// A cancel ends the walk at the next game; the scan still writes what it
// found and finishes with a result, not an error.
TEST(SacrificeScanJob, ACancelledScanEndsWithAResult) {
  SacrificeState s;
  ASSERT_EQ(s.scan("?piece=Q")["result"], json({{"found", 1}}));
  std::optional<RouteResult> started;
  {
    std::optional dbs(s.state->dbs.lock());  // the job waits here for its database
    // The job begins on the worker that serves the start, so the start is
    // sent from a thread of its own; once the job task is counted, the
    // record has been reset and the cancel below is not undone.
    std::thread starter([&] { started = s.call("POST", "/api/sacrifices/scan?append=1"); });
    const bool spawned = SacrificeState::wait_until([&] { return s.state->jobs.live() == 1; });
    if (spawned) {
      EXPECT_EQ(s.ok("POST", "/api/sacrifices/scan/cancel"), json({{"cancelling", true}}));
    }
    dbs.reset();
    starter.join();
    ASSERT_TRUE(spawned);
  }
  ASSERT_TRUE(started && *started);
  EXPECT_EQ((*started)->value(), json({{"started", true}}));
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  const json progress = s.ok("GET", "/api/sacrifices/scan/progress");
  EXPECT_EQ(progress["result"], json({{"found", 0}}));
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(progress["total"], 6);
  EXPECT_EQ(s.stored(), (Keys{{kLegal, 9}}));  // appended nothing, kept everything

  // A cancel with no scan running is cleared by the next start.
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/scan/cancel"), json({{"cancelling", true}}));
  EXPECT_EQ(s.scan()["result"], json({{"found", 3}}));
  EXPECT_EQ(s.stored(), kDefaultKeys);
}

TEST(SacrificeScanJob, AFailingScanKeepsTheStoredCandidates) {
  SacrificeState s;
  ASSERT_EQ(s.scan()["result"], json({{"found", 3}}));
  {
    // A game record that does not decode.
    const std::vector<uint8_t> damaged = {1, 2, 3};
    ASSERT_TRUE(store::DbInternals::put_game_bytes(*s.state->db(), 100, damaged));
  }
  auto expected = store::scan_sacrifice_candidates(*s.state->db(), store::SacScanConfig{}, nullptr);
  ASSERT_FALSE(expected.has_value());

  const json progress = s.scan("?min_loss_cp=100");
  EXPECT_EQ(progress["error"], expected.error().to_string());
  EXPECT_EQ(progress["result"], nullptr);
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["running"], false);
  EXPECT_EQ(s.stored(), kDefaultKeys);
}

// Emptying or archiving the main database under a running scan would send
// its candidates to a file that is no longer the user's: both are refused
// until the scan has written and finished.
TEST(SacrificeScanJob, TheMainDatabaseIsNotEmptiedOrArchivedDuringAScan) {
  SacrificeState s;
  auto writer = store::DbInternals::hold_writer(*s.state->db());
  EXPECT_EQ(s.ok("POST", "/api/sacrifices/scan"), json({{"started", true}}));
  // The job publishes its total only once it holds its database.
  ASSERT_TRUE(SacrificeState::wait_until([&] { return s.state->sac_scan.total.load() == 6; }));

  const std::string busy = "de referentie-database is in gebruik door een lopende taak";
  EXPECT_EQ(s.state->dbs.lock()->delete_main().error(), busy);
  EXPECT_EQ(s.state->dbs.lock()->archive_main().error(), busy);
  EXPECT_FALSE(std::filesystem::exists(s.root / "archive"));

  (void)writer->abort();
  writer.reset();
  ASSERT_TRUE(s.state->jobs.wait_idle(kPatience));
  EXPECT_EQ(s.ok("GET", "/api/sacrifices/scan/progress")["result"], json({{"found", 3}}));
  // The candidates are in the database the user still has.
  EXPECT_EQ(s.stored(), kDefaultKeys);
  EXPECT_EQ(s.ok("GET", "/api/sacrifices")["total"], 3);
  EXPECT_TRUE(s.state->dbs.lock()->delete_main().has_value());
}

}  // namespace
}  // namespace server
