// The engine process registry: adoption, the three endings and the thread
// that carries endings out.
#include "engine/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "engine/engine.h"

namespace engine {

namespace {

// How often the ender looks at processes that are ending.
constexpr std::chrono::milliseconds kPoll{10};
// What end_all waits beyond the grace, for the reaping of killed processes.
constexpr std::chrono::milliseconds kReapMargin{1000};

// Writes "quit" without ever waiting: an engine that stopped reading has
// a full pipe, and it gets its signals instead. The write is shorter than
// a pipe's atomic size, so it never lands inside another command.
void say_quit(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  [[maybe_unused]] const ssize_t n = ::write(fd, "quit\n", 5);
}

// Whether the child has exited, without reaping it.
bool has_exited(int pid) {
  siginfo_t info{};
  // A failure means that it is not our child any more.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid != 0;
}

}  // namespace

EngineProcesses::EngineProcesses() : EngineProcesses(Grace{}) {}
EngineProcesses::EngineProcesses(Grace grace) : grace_(grace) {}

EngineProcesses::~EngineProcesses() {
  end_all();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  if (ender_.joinable()) ender_.join();
  // Whatever end_all could not reap in time is killed and reaped with the map.
}

EngineProcesses& EngineProcesses::program() {
  // Never destroyed: the ender thread may still wait on it while static
  // objects go. A normal exit ends the engines first.
  static EngineProcesses* const registry = [] {
    auto* r = new EngineProcesses();
    std::atexit([] { program().end_all(); });
    return r;
  }();
  return *registry;
}

std::optional<EngineProcesses::Id> EngineProcesses::adopt(runtime::ChildProcess child, int input) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return std::nullopt;  // `child` goes here: killed and reaped
  }
  const Id id = next_++;
  const int pid = child.pid();
  entries_.emplace(id, Entry{std::move(child), pid, input});
  return id;
}

void EngineProcesses::begin_ending(Entry& entry, Clock::time_point now) {
  if (entry.input >= 0) say_quit(entry.input);
  entry.input = -1;
  if (entry.ending) return;
  entry.ending = true;
  entry.term_at = now + grace_.term;
  entry.kill_at = now + grace_.kill;
  if (!ender_.joinable()) ender_ = std::thread([this] { run_ender(); });
}

void EngineProcesses::release(Id id) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    begin_ending(it->second, Clock::now());
  }
  work_.notify_all();
}

void EngineProcesses::kill(Id id) {
  std::optional<runtime::ChildProcess> doomed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.ending) return;
    doomed.emplace(std::move(it->second.child));
    entries_.erase(it);
    if (entries_.empty()) emptied_.notify_all();
  }
  // Dropping the handle kills a running process and reaps it.
}

bool EngineProcesses::exited(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() || has_exited(it->second.pid);
}

void EngineProcesses::end_all() {
  const auto now = Clock::now();
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (entries_.empty()) return;
  for (auto& [id, entry] : entries_) begin_ending(entry, now);
  work_.notify_all();
  emptied_.wait_until(lock, now + grace_.kill + kReapMargin, [&] { return entries_.empty(); });
}

void EngineProcesses::run_ender() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto now = Clock::now();
    std::vector<runtime::ChildProcess> reap;
    bool waiting = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = it->second;
      if (e.ending && (has_exited(e.pid) || now >= e.kill_at)) {
        // Past its time the handle's drop sends SIGKILL before it reaps.
        reap.push_back(std::move(e.child));
        it = entries_.erase(it);
        continue;
      }
      if (e.ending && !e.termed && now >= e.term_at) {
        ::kill(e.pid, SIGTERM);
        e.termed = true;
      }
      waiting = waiting || e.ending;
      ++it;
    }
    if (!reap.empty()) {
      lock.unlock();
      reap.clear();
      lock.lock();
      if (entries_.empty()) emptied_.notify_all();
      continue;
    }
    if (waiting) work_.wait_for(lock, kPoll);
    else work_.wait(lock);
  }
}

void end_engine_processes() { EngineProcesses::program().end_all(); }

}  // namespace engine
