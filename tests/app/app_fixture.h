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
#include "support/eventually.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace app::testing {

using nlohmann::json;
using namespace std::chrono_literals;

using test_support::kBusyRoom;
using test_support::kPatience;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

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
  // Waits until at least `n` messages came (false when `limit` ran out).
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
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

using test_support::eventually;
using test_support::FakeEngine;

}  // namespace app::testing
