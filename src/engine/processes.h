// The engine processes of a program, from their start until they are
// reaped, and the ways they end.
//
// An engine that is let go (replaced by another, or dropped by the job that
// ran it) is asked to end the way UCI asks: "quit". One that does not go by
// itself gets SIGTERM after a second and SIGKILL after two, and is reaped;
// that runs on a thread of the registry's own, so nobody waits for it. An
// engine that broke (it exited, wrote something unreadable or stopped
// answering) is killed and reaped at once: no zombie stays behind and no
// hung search keeps a core busy. At the program's exit every process still
// here is ended the first way, and the exit waits for that (a little over
// two seconds at most), so no engine outlives the program, also one that no
// longer reads its input and would never see "quit" or its input closing.
//
// Thread contract: every member may be called from any thread at once;
// none waits for another task. kill() and end_all() block the caller (the
// kill and the reap of one process; the whole ending).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/child_process.h"

namespace engine {

class EngineProcesses {
 public:
  using Id = uint64_t;

  // How long an ending process is given after "quit".
  struct Grace {
    std::chrono::milliseconds term{1000};  // then SIGTERM
    std::chrono::milliseconds kill{2000};  // then SIGKILL
  };

  EngineProcesses();
  explicit EngineProcesses(Grace grace);
  // Ends every process still here (as end_all does).
  ~EngineProcesses();
  EngineProcesses(const EngineProcesses&) = delete;
  EngineProcesses& operator=(const EngineProcesses&) = delete;

  // The program's registry, which every Engine uses. It lives until the
  // process ends, and a normal exit of the process (the end of main, exit())
  // runs its end_all() first.
  static EngineProcesses& program();

  // Takes over a started process whose standard input is the descriptor
  // `input`, which the caller keeps open until it calls release() or kill().
  // Nothing once end_all() has run: the process is then killed and reaped
  // at once.
  std::optional<Id> adopt(runtime::ChildProcess child, int input);

  // The caller is done with the process: "quit" goes to its input now (a
  // pipe that is full or gone is skipped), SIGTERM after grace.term and
  // SIGKILL after grace.kill unless it has ended by then, and it is reaped,
  // all in the background. The caller closes its input after this call.
  void release(Id id);

  // Kills the process and reaps it before returning, unless it is already
  // ending (release, end_all), which then runs its course.
  void kill(Id id);

  // True once the process has exited (or been reaped).
  bool exited(Id id);

  // Ends every process here as release() does, live ones included (their
  // holders find them gone), and returns once all are reaped or a little
  // over grace.kill has passed. Processes adopted later are killed at once.
  void end_all();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    runtime::ChildProcess child;
    int pid;
    int input;  // -1 once "quit" was sent or the holder let go
    bool ending = false;
    bool termed = false;
    Clock::time_point term_at{};
    Clock::time_point kill_at{};
  };

  // Marks the entry as ending from now on (under the lock).
  void begin_ending(Entry& entry, Clock::time_point now);
  void run_ender();

  const Grace grace_;
  std::mutex mutex_;
  std::condition_variable work_;     // the ender: an ending began, or stop
  std::condition_variable emptied_;  // end_all: entries were reaped
  std::map<Id, Entry> entries_;
  Id next_ = 1;
  bool closed_ = false;  // end_all has run
  bool stop_ = false;    // the ender leaves
  std::thread ender_;    // started with the first ending
};

}  // namespace engine
