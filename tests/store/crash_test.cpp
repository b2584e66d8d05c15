// Crash proof of the import: a child process imports PGN in batches and is
// killed with SIGKILL at a random moment; every reopen must show a whole
// number of committed batches, counters equal to the tables and a clean
// check. The child is this test binary run again with one test selected.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/internal/tables.h"
#include "support/db_internals.h"
#include "test_support.h"
#include "zelk/zelk.h"

namespace store {
namespace {

constexpr uint32_t kBatch = 100;
constexpr int kGames = 3000;

// Runs only as the child: imports the file named in the environment and
// writes one byte to the descriptor MAROLIN_CRASH_NOTIFY names after each
// committed batch.
TEST(CrashChild, Import) {
  const char* db_path = std::getenv("MAROLIN_CRASH_DB");
  const char* pgn_path = std::getenv("MAROLIN_CRASH_PGN");
  const char* notify = std::getenv("MAROLIN_CRASH_NOTIFY");
  if (!db_path || !pgn_path || !notify) GTEST_SKIP() << "run by the crash test only";
  const int notify_fd = std::atoi(notify);
  auto db = Db::open(db_path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto committed = [&](const ImportStats&) {
    const char byte = 1;
    // The parent may have stopped reading; a full pipe must not block.
    [[maybe_unused]] auto written = write(notify_fd, &byte, 1);
  };
  for (;;) {  // import again and again until killed
    auto source = pgn::GzipFileSource::open(pgn_path);
    ASSERT_TRUE(source.has_value());
    auto stats = (*db)->import_batched(**source, kBatch, nullptr, committed);
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  }
}

pid_t spawn_child(const std::string& db_path, const std::string& pgn_path, int notify_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("MAROLIN_CRASH_DB", db_path.c_str(), 1);
    setenv("MAROLIN_CRASH_PGN", pgn_path.c_str(), 1);
    setenv("MAROLIN_CRASH_NOTIFY", std::to_string(notify_fd).c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl("/proc/self/exe", "test_store", "--gtest_filter=CrashChild.Import", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(ImportCrash, KilledImportsLeaveWholeBatches) {
  testing::TempDir dir;
  const std::string pgn_path = dir.file("games.pgn");
  const std::string db_path = dir.file("crash.zelk");
  std::ofstream(pgn_path) << testing::random_games(kGames, 99, 12);
  std::mt19937_64 rng(12345);
  uint64_t last_games = 0;
  for (int round = 0; round < 6; ++round) {
    // The child tells of each committed batch through a pipe. Until a batch
    // has landed, the kill waits for the child's first one, so the rounds
    // also prove that committed batches survive, however slow the machine
    // (sanitizers, a loaded runner); the moment of the kill stays random.
    int notify[2];
    ASSERT_EQ(pipe2(notify, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(notify[1], F_SETFD, 0), 0);  // the child's end survives exec
    ASSERT_EQ(fcntl(notify[1], F_SETFL, O_NONBLOCK), 0);
    pid_t child = spawn_child(db_path, pgn_path, notify[1]);
    ASSERT_GT(child, 0);
    close(notify[1]);
    if (last_games == 0 && round >= 2) {
      char byte = 0;
      EXPECT_EQ(read(notify[0], &byte, 1), 1) << "the child ended before its first batch";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 900)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(notify[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    auto db = testing::open_db(db_path);
    ASSERT_TRUE(db);
    DbStats st = db->stats().value();
    EXPECT_EQ(st.games % kBatch, 0u) << "round " << round;
    EXPECT_GE(st.games, last_games);
    last_games = st.games;
    auto txn = store::DbInternals::store(*db).begin_read().value();
    auto meta = txn.open_table(tables::kMeta).value();
    auto next_game = meta.get("next_game_id").value();
    EXPECT_EQ(next_game ? next_game->value().value() : 0, st.games);
    EXPECT_EQ(txn.open_table(tables::kHash).value().len(), st.unique_positions);
    EXPECT_EQ(txn.open_table(tables::kPositions).value().len(), st.unique_positions);
    EXPECT_EQ(txn.open_multimap_table(tables::kOcc).value().len(), st.occurrences);
    EXPECT_TRUE(testing::consistent(*db)) << "round " << round;
  }
  EXPECT_GT(last_games, 0u);
}

}  // namespace
}  // namespace store
