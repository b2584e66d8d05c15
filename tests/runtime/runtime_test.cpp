// The runtime's threads and helpers: enough workers that blocking calls do
// not stall one another, blocking work kept off the workers, time limits,
// SIGPIPE ignored, and child processes that are killed and reaped with
// their handle.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/eventually.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;

using test_support::kPatience;

// A rendezvous of n threads that gives up (false) instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : left_(n) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, kPatience, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

TEST(Runtime, FourTasksBlockedInPlainCallsAtOnceDoNotStallEachOther) {
  Runtime rt(1);  // asking for fewer still gives four
  EXPECT_GE(rt.worker_count(), 4u);
  Rendezvous all(4);
  std::vector<std::future<bool>> met;
  for (int i = 0; i < 4; ++i)
    met.push_back(asio::co_spawn(rt.executor(), [&]() -> Task<bool> { co_return all.arrive_and_wait(); },
                                 asio::use_future));
  for (auto& f : met) EXPECT_TRUE(f.get()) << "the four tasks to meet";
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndHandsBackResultOrException) {
  Runtime rt;
  auto r = rt.block_on([]() -> Task<std::pair<bool, bool>> {
    const bool task_on_worker = Runtime::current() != nullptr;
    const bool fn_on_worker = co_await runtime::run_blocking([] { return Runtime::current() != nullptr; });
    co_return std::pair{task_on_worker, fn_on_worker};
  }());
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);

  EXPECT_THROW(rt.block_on(runtime::run_blocking([]() -> int { throw std::runtime_error("disk gone"); })),
               std::runtime_error);

  int side_effect = 0;
  rt.block_on(runtime::run_blocking([&] { side_effect = 42; }));
  EXPECT_EQ(side_effect, 42);
}

// What the blocking function captured by copy is destroyed exactly once
// (g++ 12 destroyed it twice when the runtime built its wrapper inside the
// co_await).
struct Counted {
  static inline std::atomic<int> live{0};
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() { --live; }
};

TEST(Runtime, BlockingWorkDestroysWhatItsFunctionHoldsOnce) {
  {
    Runtime rt;
    Counted held;
    auto fn = [held] { return 7; };
    EXPECT_EQ(rt.block_on(runtime::run_blocking(std::move(fn))), 7);
  }  // the runtime has ended: every frame is gone
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(Runtime, BlockingWorkDoesNotTakeWorkers) {
  // Tie up as many blocking calls as there are workers; tasks on the
  // workers must still run meanwhile.
  Runtime rt(4);
  std::mutex gate;
  std::unique_lock closed(gate);
  std::vector<std::future<void>> stuck;
  for (unsigned i = 0; i < rt.worker_count(); ++i)
    stuck.push_back(asio::co_spawn(rt.executor(), runtime::run_blocking([&] { std::lock_guard wait(gate); }),
                                   asio::use_future));
  auto free = asio::co_spawn(rt.executor(), []() -> Task<int> { co_return 7; }(), asio::use_future);
  ASSERT_EQ(free.wait_for(kPatience), std::future_status::ready) << "the task beside the blocked calls";
  EXPECT_EQ(free.get(), 7);
  closed.unlock();
  for (auto& f : stuck) f.get();
}

TEST(Runtime, TimeoutGivesTheResultInTimeOrNothingAfterTheLimit) {
  Runtime rt;
  auto quick = rt.block_on(runtime::timeout(kPatience, []() -> Task<int> { co_return 5; }()));
  EXPECT_EQ(quick, std::optional<int>(5));
  auto slow = rt.block_on(runtime::timeout(10ms, []() -> Task<int> {
    co_await runtime::sleep_for(1h);
    co_return 5;
  }()));
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_TRUE(rt.block_on(runtime::timeout(kPatience, []() -> Task<void> { co_return; }())));
  EXPECT_FALSE(rt.block_on(runtime::timeout(10ms, runtime::sleep_for(1h))));
}

TEST(Runtime, ATaskEndedByAnExceptionLeavesTheOthersRunning) {
  Runtime rt;
  rt.spawn([]() -> Task<void> {
    base::panic("broken invariant in a test task");
    co_return;
  }());
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 1; }()), 1);
}

TEST(Sigpipe, WritingToAPipeWithoutReaderGivesEpipe) {
  runtime::ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);  // without the call the test process dies here
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

// State letter of a process from /proc ('Z' for a zombie), or 0 when the
// process no longer exists.
char process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close + 2 < line.size() ? line[close + 2] : 0;
}

TEST(ChildProcess, TalksThroughPipesAndIsKilledAndReapedWhenDropped) {
  runtime::ignore_sigpipe();
  Runtime rt;
  auto child = runtime::start_child(rt.executor(), "/bin/cat", {});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const int pid = child->process.pid();
  ASSERT_GT(pid, 0);
  auto echoed = rt.block_on([&]() -> Task<std::string> {
    co_await asio::async_write(child->in, asio::buffer(std::string("uci\n")), asio::use_awaitable);
    std::string buf;
    auto n = co_await asio::async_read_until(child->out, asio::dynamic_buffer(buf), '\n', asio::use_awaitable);
    co_return buf.substr(0, n);
  }());
  EXPECT_EQ(echoed, "uci\n");
  const char state = process_state(pid);
  EXPECT_TRUE(state == 'S' || state == 'R') << state;  // cat is alive, waiting for more input
  { auto gone = std::move(child->process); }
  EXPECT_EQ(process_state(pid), 0);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, AChildThatExitedIsAZombieUntilItsHandleIsDropped) {
  Runtime rt;
  auto child = runtime::start_child(rt.executor(), "/bin/true", {});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const int pid = child->process.pid();
  // Its output closes when it exits.
  auto eof = rt.block_on([&]() -> Task<bool> {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(child->out, asio::dynamic_buffer(buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof;
  }());
  EXPECT_TRUE(eof);
  // Wait for the exit without reaping it (WNOWAIT): the zombie stays.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process_state(pid), 'Z');
  { auto gone = std::move(child->process); }
  EXPECT_EQ(process_state(pid), 0);
}

TEST(ChildProcess, StartFailuresAreTheSystemsErrors) {
  Runtime rt;
  struct Case {
    const char* path;
    std::errc expected;
  } cases[] = {
      {"/nonexistent/engine", std::errc::no_such_file_or_directory},
      {"/etc/passwd", std::errc::permission_denied},  // a file without the execute bit
      {"/tmp", std::errc::permission_denied},           // a folder
  };
  for (const auto& c : cases) {
    auto child = runtime::start_child(rt.executor(), c.path, {});
    ASSERT_FALSE(child.has_value()) << c.path;
    EXPECT_TRUE(child.error() == c.expected) << c.path << ": " << child.error().message();
  }
}

// Starts a child through `rt`, says a line to it and reads the line back:
// true only when the program really runs.
bool echoes(Runtime& rt, const std::string& path) {
  auto child = runtime::start_child(rt.executor(), path, {});
  if (!child) return false;
  auto echoed = rt.block_on([&]() -> Task<std::string> {
    co_await asio::async_write(child->in, asio::buffer(std::string("ping\n")), asio::use_awaitable);
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(child->out, asio::dynamic_buffer(buf), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    co_return ec ? std::string() : buf.substr(0, n);
  }());
  return echoed == "ping\n";
}

// Engines start and stop on several threads at once. Every start must give
// a running program: none may hang in its fork (a lock another thread held
// at the fork) or end there (a descriptor another thread was dropping). A
// hang cannot be undone inside the test process, so the starts run in a
// copy of the test in a process group of its own, which a watchdog kills
// whole once no start has ended for a while (a fork stuck before its exec
// holds the copy's pipes open). A slow machine only makes it take longer.
TEST(ChildProcess, StartsAndDropsOnManyThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto storm = [] {
    ::setpgid(0, 0);
    std::atomic<int> ended{0};
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      int seen = -1;
      auto since = std::chrono::steady_clock::now();
      while (!finished.load()) {
        if (const int now = ended.load(); now != seen) {
          seen = now;
          since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > kPatience) {
          std::fputs("the starts hung\n", stderr);
          ::kill(0, SIGKILL);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    runtime::ignore_sigpipe();
    Runtime rt;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
          if (!echoes(rt, "/bin/cat")) ++failed;
          ++ended;
        }
      });
    for (auto& t : threads) t.join();
    finished = true;
    watchdog.join();
    if (failed.load()) {
      std::fprintf(stderr, "%d starts gave no running program\n", failed.load());
      std::_Exit(4);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(storm(), ::testing::ExitedWithCode(0), "");
}

// Everything a child writes to its standard output until it closes it.
std::string read_to_end(Runtime& rt, asio::readable_pipe& out) {
  return rt.block_on([&]() -> Task<std::string> {
    std::string buf;
    co_await asio::async_read(out, asio::dynamic_buffer(buf), asio::as_tuple(asio::use_awaitable));
    co_return buf;
  }());
}

// Only the three standard streams reach the child: not a descriptor this
// process opened without close-on-exec, nor the pipes of another child.
TEST(ChildProcess, TheChildInheritsOnlyItsStandardStreams) {
  Runtime rt;
  const int plain = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(plain, 0);
  auto other = runtime::start_child(rt.executor(), "/bin/cat", {});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // ls lists its own standard streams and the folder it reads (3).
  auto child = runtime::start_child(rt.executor(), "/bin/ls", {"/proc/self/fd"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const std::string listed = read_to_end(rt, child->out);
  EXPECT_EQ(listed, "0\n1\n2\n3\n");
  ::close(plain);
}

// A child starts with no signal blocked and none ignored, whatever the
// starting thread blocks (as a program that waits for its stop signals with
// sigwait does) and the program ignores (SIGPIPE, and one of a library's).
TEST(ChildProcess, TheChildStartsWithNoSignalBlockedOrIgnored) {
  runtime::ignore_sigpipe();
  struct sigaction ignore {}, old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  sigset_t stops, old_mask;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stops, &old_mask), 0);
  Runtime rt;
  auto child = runtime::start_child(rt.executor(), "/bin/grep", {"^Sig\\(Blk\\|Ign\\)", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const std::string status = read_to_end(rt, child->out);
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Where a fork of the test process notes that it ran the program's exit
// handlers; empty while no test asks for it.
char fork_exit_marker[256];
pid_t marker_owner = 0;

void note_exit_in_fork() {
  if (fork_exit_marker[0] == '\0' || ::getpid() == marker_owner) return;
  const int fd = ::open(fork_exit_marker, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) ::close(fd);
}

// A start whose exec fails ends its fork at once, without the program's
// exit handlers and destructors (which a copy of a threaded program may
// hang in, or run twice), and leaves no child behind to reap.
TEST(ChildProcess, AFailedStartEndsItsForkAtOnceAndReapsIt) {
  Runtime rt;
  const std::string marker = ::testing::TempDir() + "fork-exit-" + std::to_string(::getpid());
  ::unlink(marker.c_str());
  ASSERT_LT(marker.size(), sizeof fork_exit_marker);
  marker_owner = ::getpid();
  std::snprintf(fork_exit_marker, sizeof fork_exit_marker, "%s", marker.c_str());
  ASSERT_EQ(std::atexit(note_exit_in_fork), 0);
  for (const char* path : {"/nonexistent/engine", "/etc/passwd"}) {
    auto child = runtime::start_child(rt.executor(), path, {});
    ASSERT_FALSE(child.has_value()) << path;
    // Reaped already: this process has no child left.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << path;
    EXPECT_EQ(errno, ECHILD) << path;
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a fork ran the exit handlers";
  fork_exit_marker[0] = '\0';
  ::unlink(marker.c_str());
}

}  // namespace
