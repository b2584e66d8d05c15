// The database-open worker and shutdown: the repair of a database that was
// not closed cleanly reaches the open status, a failed open tells the user
// and ends the program with code 1, and the slot's last reference closes
// the database cleanly.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "store/db.h"
#include "store/test_support.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::Program;

// Runs only as the child: fills a database and ends without closing it, as
// a program killed in the middle of its work.
TEST(UncleanStopChild, FillAndVanish) {
  const char* path = std::getenv("MAROLIN_APP_UNCLEAN_DB");
  if (!path) GTEST_SKIP() << "run by the open-worker tests only";
  auto db = store::Db::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  store::testing::import_text(**db, store::testing::random_games(300, 7));
  std::fflush(stdout);
  ::_exit(0);  // no clean close
}

// A database file left as an unclean stop leaves it.
void leave_unclean(const fs::path& file) {
  fs::create_directories(file.parent_path());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MAROLIN_APP_UNCLEAN_DB", file.c_str(), 1);
    ::execl("/proc/self/exe", "test_app", "--gtest_filter=UncleanStopChild.FillAndVanish",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// Whether opening the file repairs it, and how many games it holds.
std::pair<bool, uint64_t> reopen(const fs::path& file) {
  bool repaired = false;
  auto db = store::Db::open_with_progress(file.string(), [&](double) { repaired = true; });
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  if (!db) return {repaired, 0};
  auto stats = (*db)->stats();
  return {repaired, stats ? stats->games : 0};
}

TEST(OpenWorker, RepairProgressReachesDbStatusAndReadinessComesAfterTheSlot) {
  testing::TempDir pre;
  Program::Start start;
  start.args = {"--db", (pre / "main/chess.zelk").string()};
  leave_unclean(pre / "main/chess.zelk");
  Program p(std::move(start));

  // The repair reported progress; readiness keeps the last value it showed.
  const std::string text = p.call("db_status").text;
  const testing::json status = testing::json::parse(text);
  EXPECT_EQ(status["ready"], true);
  ASSERT_TRUE(status["progress"].is_number()) << text;
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(text.find("\"ready\""), 1u);  // keys in their fixed order: ready, progress, error
  EXPECT_LT(text.find("\"progress\""), text.find("\"error\""));
  EXPECT_EQ(p.api_ok("GET", "/api/engines")["engines"], testing::json::array());
  EXPECT_TRUE(p.dialogs().empty());
  EXPECT_EQ(p.exit_code(), -1);

  // Closing with nothing running closes the file cleanly: the next open
  // needs no repair and finds every game.
  p.app->flush_db_before_exit();
  EXPECT_EQ(p.api_failure("GET", "/api/engines"), "db gesloten");
  EXPECT_EQ(reopen(pre / "main/chess.zelk"), std::make_pair(false, uint64_t{300}));
}

TEST(OpenWorker, ACleanDatabaseShowsNoProgress) {
  testing::TempDir pre;
  {
    auto made = store::Db::open((pre / "chess.zelk").string());
    ASSERT_TRUE(made.has_value());
  }  // closed cleanly
  Program::Start start;
  start.args = {"--db", (pre / "chess.zelk").string()};
  Program p(std::move(start));
  EXPECT_EQ(p.call("db_status").text, R"({"ready":true,"progress":null,"error":null})");
  // A progress the status holds is shown in thousandths.
  p.app->open_status()->set_progress(0.5379);
  EXPECT_EQ(p.call("db_status").text, R"({"ready":true,"progress":0.537,"error":null})");
}

TEST(OpenWorker, AFailedOpenTellsTheUserAndEndsTheProgram) {
  // The dialog names the file and the reason; it asks about another running
  // program only when another program holds the file's lock.
  testing::TempDir dir;
  auto holder = store::Db::open((dir / "held.zelk").string());  // the file's lock is ours
  ASSERT_TRUE(holder.has_value());
  auto puzzle_holder = store::Db::open((dir / "other-puzzles.zelk").string());
  ASSERT_TRUE(puzzle_holder.has_value());
  testing::write_file(dir / "text.zelk", std::string(8192, 'x'));
  const std::string instance = "\n\nDraait er al een andere instantie van Marolin of marolin-server?";
  struct Case {
    fs::path db;
    fs::path named;        // the file the dialog names
    std::string text;      // the reason; empty: the store's own text, whatever it is
    bool asks_about_instance;
  };
  const Case cases[] = {
      {dir / "held.zelk", dir / "held.zelk", "Database already open. Cannot acquire lock.", true},
      {dir / "other.zelk", dir / "other-puzzles.zelk", "Database already open. Cannot acquire lock.", true},
      {dir / "text.zelk", dir / "text.zelk", "", false},
      {dir / "geen" / "map" / "chess.zelk", dir / "geen" / "map" / "chess.zelk", "map bestaat niet: " + (dir / "geen" / "map").string(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db.string());
    Program::Start start;
    start.args = {"--db", c.db.string()};
    start.wait = false;
    ::testing::internal::CaptureStderr();
    Program p(std::move(start));
    p.app->wait_for_open_worker();
    const std::string err = ::testing::internal::GetCapturedStderr();

    const testing::json status = p.ok("db_status");
    ASSERT_TRUE(status["error"].is_string()) << status.dump();
    const std::string text = status["error"];
    EXPECT_FALSE(text.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(err, "marolin: database open mislukt: " + text + "\n");
    ASSERT_EQ(p.dialogs().size(), 1u);
    EXPECT_EQ(p.dialogs()[0].first, "Database kan niet geopend worden:\n" + c.named.string() + "\n" + text +
                                        (c.asks_about_instance ? instance : ""));
    EXPECT_EQ(p.dialogs()[0].second, "Marolin — fout bij openen");
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_EQ(p.api_failure("GET", "/api/engines"), "db gesloten");
  }
  EXPECT_FALSE(fs::exists(dir / "geen")) << "a missing folder is not made";
}

TEST(OpenWorker, TheEngineListIsReadAfterTheShippedEngineIsListed) {
  testing::TempDir res;
  testing::write_file(res / "engines/stockfish", "#!/bin/sh\n");
  Program::Start start;
  start.resource_dir = [dir = res.path()] { return std::optional<fs::path>(dir); };
  Program p(std::move(start));
  const testing::json engines = p.api_ok("GET", "/api/engines");
  EXPECT_EQ(engines["engines"], testing::json::parse(R"([{"name":"Stockfish","options":[],"path":")" +
                                                     (res / "engines/stockfish").string() + "\"}]"));
  EXPECT_EQ(engines["active"], nullptr);
  EXPECT_TRUE(fs::exists(p.data() / "engines.json"));
}

TEST(Shutdown, AReferenceStillHeldKeepsTheDatabaseOpenUntilItGoes) {
  Program p;
  server::Shared held = p.app->slot()->get();  // as a running request or job
  ASSERT_TRUE(held);
  p.app->flush_db_before_exit();
  EXPECT_FALSE(p.app->slot()->get());
  EXPECT_EQ(p.api_failure("GET", "/api/engines"), "db gesloten");
  // The file is still open (its lock held): a second open fails.
  EXPECT_FALSE(store::Db::open((p.data() / "chess.zelk").string()).has_value());
  held.reset();  // the last holder closes it
  EXPECT_EQ(reopen(p.data() / "chess.zelk").first, false);
  // A second flush finds the slot empty and does nothing.
  p.app->flush_db_before_exit();
}

}  // namespace
}  // namespace app
