// Shared pieces of the app tests: a program core started in a fresh folder
// (its home and data folder inside it), commands called the way a transport
// calls them, and a channel that records what a command sends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"

namespace app::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Long enough never to run out on a loaded machine when the awaited thing
// does happen.
inline constexpr auto kPatience = 120s;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marolin-app-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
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

// A command's answer: its JSON reply text, or its failure text.
struct Outcome {
  bool ok = false;
  std::string text;
  json value() const { return json::parse(text); }
};

// A channel that records every message. It can be told to refuse after a
// number of messages, or to stop listening, as a page that has gone.
class RecordingSink : public ChannelSink {
 public:
  bool send(std::string message) override {
    std::lock_guard lock(mutex_);
    if (!listening_ || (refuse_after_ && messages_.size() >= *refuse_after_)) return false;
    messages_.push_back(std::move(message));
    cv_.notify_all();
    return true;
  }
  bool listening() const override {
    std::lock_guard lock(mutex_);
    return listening_;
  }
  void stop_listening() {
    std::lock_guard lock(mutex_);
    listening_ = false;
  }
  void refuse_after(std::size_t n) {
    std::lock_guard lock(mutex_);
    refuse_after_ = n;
  }
  // Waits until at least `n` messages came (false when the patience ran out).
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return messages_.size() >= n; });
  }
  // Waits for a message for which `pred` holds, looking at every one so far.
  bool wait_until(const std::function<bool(const json&)>& pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& m : messages_)
        if (pred(json::parse(m))) return true;
      return false;
    });
  }
  std::vector<json> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& m : messages_) out.push_back(json::parse(m));
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::optional<std::size_t> refuse_after_;
  bool listening_ = true;
};

// A pending answer of a command started with Program::begin.
class Pending {
 public:
  explicit Pending(std::future<Outcome> f) : future_(std::move(f)) {}
  bool ready() const { return future_.wait_for(0s) == std::future_status::ready; }
  // Whether the answer has come by `deadline`, waiting for it until then.
  bool ready_by(std::chrono::steady_clock::time_point deadline) const {
    return future_.wait_until(deadline) == std::future_status::ready;
  }
  Outcome get() {
    if (future_.wait_for(kPatience) != std::future_status::ready) throw std::runtime_error("command never answered");
    return future_.get();
  }

 private:
  std::future<Outcome> future_;
};

// The program core in a fresh folder: home in <tmp>/home, data folder
// <tmp>/data, database chosen by `args` (default chess.zelk in the data folder).
class Program {
 public:
  struct Start {
    std::vector<std::string> args;
    AppOptions options;
    std::function<std::optional<std::filesystem::path>()> resource_dir;
    std::optional<std::filesystem::path> data_dir;  // default <tmp>/data
    bool wait = true;  // wait for the open worker before the constructor returns
  };

  Program() : Program(Start{}) {}
  explicit Program(Start start) : data_(start.data_dir.value_or(dir.path() / "data")) {
    StartPlan plan = plan_start(start.args, dir / "home", data());
    Host host;
    host.resource_dir = start.resource_dir;
    host.message_dialog = [this](const std::string& message, const std::string& title) {
      std::lock_guard lock(mutex_);
      dialogs_.push_back({message, title});
    };
    host.exit_now = [this](int code) { exit_code_.store(code); };
    app = App::start(std::move(plan), std::move(host), std::move(start.options));
    if (start.wait) app->wait_for_open_worker();
  }

  const std::filesystem::path& data() const { return data_; }

  Pending begin(const std::string& name, const json& args, std::shared_ptr<ChannelSink> channel = nullptr) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    Pending pending(promise->get_future());
    app->handle(CommandCall{name, args.dump(), std::move(channel), Resolver([promise](bool ok, std::string text) {
                              promise->set_value(Outcome{ok, std::move(text)});
                            })});
    return pending;
  }
  Outcome call(const std::string& name, const json& args = json::object(),
               std::shared_ptr<ChannelSink> channel = nullptr) {
    return begin(name, args, std::move(channel)).get();
  }
  // The reply of a command that must succeed.
  json ok(const std::string& name, const json& args = json::object(), std::shared_ptr<ChannelSink> channel = nullptr) {
    Outcome o = call(name, args, std::move(channel));
    EXPECT_TRUE(o.ok) << name << " " << args.dump() << ": " << o.text;
    return o.ok ? o.value() : json();
  }
  // The failure text of a command that must fail.
  std::string failure(const std::string& name, const json& args = json::object(),
                      std::shared_ptr<ChannelSink> channel = nullptr) {
    Outcome o = call(name, args, std::move(channel));
    EXPECT_FALSE(o.ok) << name << " " << args.dump() << " answered " << o.text;
    return o.text;
  }
  json api_ok(const std::string& method, const std::string& path, const json& body = nullptr) {
    return ok("api", json{{"method", method}, {"path", path}, {"body", body}});
  }
  std::string api_failure(const std::string& method, const std::string& path, const json& body = nullptr) {
    return failure("api", json{{"method", method}, {"path", path}, {"body", body}});
  }

  std::vector<std::pair<std::string, std::string>> dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  int exit_code() const { return exit_code_.load(); }

 private:
  // Before the App: the open worker reports here until the App has waited for it.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> dialogs_;
  std::atomic<int> exit_code_{-1};

 public:
  TempDir dir;

 private:
  std::filesystem::path data_;

 public:
  std::unique_ptr<App> app;
};

// The fake UCI engine behind a small script (engines start without
// arguments); it logs every byte it reads and writes its process id.
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& script, const std::string& name = "engine") {
    write_file(dir_ / "script", "log " + (dir_ / "log").string() + "\npidfile " + (dir_ / "pid").string() + "\n" +
                                    script + "\n");
    path_ = dir_ / name;
    write_file(path_, "#!/bin/sh\nexec '" FAKE_UCI_PATH "' '" + (dir_ / "script").string() + "'\n");
    ::chmod(path_.c_str(), 0755);
  }
  std::string path() const { return path_.string(); }
  std::string log() const { return read_file(dir_ / "log"); }
  int pid() const { return std::stoi(read_file(dir_ / "pid")); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// Waits until `pred` holds, looking again every few milliseconds; false
// when the patience ran out. For conditions no signal reports (a file
// another process writes).
inline bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace app::testing
