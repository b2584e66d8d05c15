// Crash proof of the database manager's file work: a child process creates,
// renames and deletes collections and creates and deletes books (each book
// change rewrites books.json) without end, and is killed with SIGKILL at a
// random moment. After every kill the folders hold whole databases (each
// opens and checks clean) and books.json reads as an index that names only
// books whose file exists. The child is this test binary run again with one
// test selected; it reports each finished operation on a pipe, which is how
// the parent picks the moment.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/db_manager.h"
#include "server_fixture.h"
#include "store/check.h"
#include "store/db.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr int kRounds = 40;

// Runs only as the child.
TEST(ManagerCrashChild, Churn) {
  const char* root = std::getenv("MAROLIN_MANAGER_CRASH_DIR");
  const char* seed = std::getenv("MAROLIN_MANAGER_CRASH_SEED");
  if (!root || !seed) GTEST_SKIP() << "run by the crash test only";
  auto m = DbManager::open_main(fs::path(root) / "chess.zelk", fs::path(root) / "chess.collections");
  ASSERT_TRUE(m.has_value()) << m.error();
  std::mt19937 rng(static_cast<unsigned>(std::atoll(seed)));
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const fs::path collections = fs::path(root) / "chess.collections";
  const fs::path books = fs::path(root) / "chess.books";
  for (;;) {  // until killed; every operation changes something
    if (pick(2) == 0) {
      const std::string c = "c" + std::to_string(pick(4));
      const std::string other = "c" + std::to_string(4 + pick(4));
      if (!fs::exists(collections / (c + ".zelk"))) (void)m->create(c);
      else if (pick(2) == 0 && !fs::exists(collections / (other + ".zelk"))) (void)m->rename(c, other);
      else (void)m->delete_db(c);
      if (pick(4) == 0) (void)m->delete_db(other);
    } else {
      const std::string b = "b" + std::to_string(pick(4));
      if (!m->is_book(b)) (void)m->create_book(b, "Boek " + b);
      else (void)m->delete_db(b);
    }
    std::fputs("op\n", stdout);
    std::fflush(stdout);
  }
}

pid_t spawn_child(const fs::path& root, int seed, int& read_end) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MAROLIN_MANAGER_CRASH_DIR", root.c_str(), 1);
    ::setenv("MAROLIN_MANAGER_CRASH_SEED", std::to_string(seed).c_str(), 1);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/proc/self/exe", "test_server", "--gtest_filter=ManagerCrashChild.Churn", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  read_end = fds[0];
  return pid;
}

// Reads the child's report lines until `ops` operations have finished;
// false when the pipe ended first (the child died on its own).
bool wait_for_ops(int fd, int ops) {
  int seen = 0;
  char c;
  while (seen < ops) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') ++seen;
  }
  return true;
}

void expect_whole_database(const fs::path& file) {
  SCOPED_TRACE(file.string());
  auto db = store::Db::open(file.string());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto report = store::check_database(**db);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_TRUE(report->clean());
}

TEST(ManagerCrash, KilledFileWorkLeavesWholeDatabasesAndAReadableIndex) {
  testing::Folder f;
  std::mt19937 rng(2024);
  int databases_seen = 0;
  int books_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fd = -1;
    const pid_t child = spawn_child(f.root, round, pipe_fd);
    ASSERT_GT(child, 0);
    const bool alive = wait_for_ops(pipe_fd, std::uniform_int_distribution<int>(1, 25)(rng));
    // The moment of the kill within the next operation; nothing waits on it.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fd);
    ASSERT_TRUE(alive) << "the child ended by itself";
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;

    const fs::path index = f.books / "books.json";
    if (fs::exists(index)) {
      const nlohmann::json j = nlohmann::json::parse(read_file(index), nullptr, false);
      ASSERT_TRUE(j.is_object()) << read_file(index);
      for (const auto& [name, title] : j.items()) {
        EXPECT_TRUE(title.is_string()) << name;
        EXPECT_TRUE(fs::exists(f.books / (name + ".zelk"))) << "index names missing book " << name;
        ++books_seen;
      }
    }
    for (const fs::path& folder : {f.collections, f.books}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".zelk") continue;
        expect_whole_database(entry.path());
        ++databases_seen;
      }
    }
    auto reopened = DbManager::open_main(f.main, f.collections);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
  }
  // The churn did reach the files it is meant to test.
  EXPECT_GT(databases_seen, 0);
  EXPECT_GT(books_seen, 0);
}

}  // namespace
}  // namespace server
