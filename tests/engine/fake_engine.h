// Test helpers of the engine tests: a temporary folder, the fake engine
// started through a script file, and an observer that records every list
// of lines an engine publishes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/engine.h"

namespace engine::testing {

using namespace std::chrono_literals;

// A fresh folder, removed afterwards; its name is made unique by the system.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marolin-engine-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fake engine with a script. Engines start without arguments, so the
// executable is a small shell script that execs the fake with its script.
// The fake logs every byte it reads and writes its process id.
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& script) {
    set_script(script);
    write_file(dir_ / "engine", "#!/bin/sh\nexec '" FAKE_UCI_PATH "' '" + (dir_ / "script").string() + "'\n");
    ::chmod((dir_ / "engine").c_str(), 0755);
  }
  // The script of the processes started from now on.
  void set_script(const std::string& script) {
    write_file(dir_ / "script", "log " + (dir_ / "log").string() + "\npidfile " + (dir_ / "pid").string() + "\n" +
                                    script + "\n");
  }
  std::string path() const { return (dir_ / "engine").string(); }
  // Every byte the engine has read so far.
  std::string log() const { return read_file(dir_ / "log"); }
  int pid() const { return std::stoi(read_file(dir_ / "pid")); }

 private:
  TempDir dir_;
};

// Records every list of lines an engine publishes, from its start, until
// finish() is called; runs as its own task.
class Observer {
 public:
  Observer(runtime::Runtime& rt, const EngineRef& engine)
      : done_(boost::asio::co_spawn(rt.executor(), run(engine->subscribe()), boost::asio::use_future)) {}
  ~Observer() {
    if (done_.valid()) finish();
  }
  // Stops recording and returns every list seen, in order.
  std::vector<Lines> finish() {
    stop_ = true;
    return done_.get();
  }

 private:
  runtime::Task<std::vector<Lines>> run(runtime::WatchReceiver<Lines> rx) {
    std::vector<Lines> seen;
    while (!stop_) {
      auto changed = co_await runtime::timeout(20ms, rx.changed());
      if (!changed) continue;
      if (!*changed) break;  // the engine's output ended
      seen.push_back(rx.get_and_mark_seen());
    }
    if (rx.has_changed()) seen.push_back(rx.get_and_mark_seen());  // published before finish()
    co_return seen;
  }
  std::atomic<bool> stop_{false};
  std::future<std::vector<Lines>> done_;
};

// True once `cond` holds, polled until two minutes have passed (for what no
// signal reports, such as the fake's log).
template <class F>
bool eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// State letter of a process from /proc ('Z' for a zombie), or 0 when the
// process no longer exists.
inline char process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close + 2 < line.size() ? line[close + 2] : 0;
}

}  // namespace engine::testing
