// Test helpers of the engine tests: the shared temporary folder, fake
// engine and waiting, and an observer that records every list of lines an
// engine publishes.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/engine.h"
#include "support/eventually.h"
#include "support/fake_engine.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace engine::testing {

using namespace std::chrono_literals;

using test_support::eventually;
using test_support::FakeEngine;
using test_support::kBusyRoom;
using test_support::kPatience;
using test_support::process_state;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The limits for a real engine (Debian's Stockfish) in a test whose subject
// is not the limits: each only ends a hang. A busy machine can take
// Stockfish longer than the program's ten seconds to answer its start.
inline Timeouts patient_limits() {
  Timeouts t;
  t.start_ready = kPatience;
  t.stopped_bestmove = kPatience;
  t.barrier_ready = kPatience;
  t.bestmove_grace = kPatience;
  t.depth_reply = kPatience;
  return t;
}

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


}  // namespace engine::testing
