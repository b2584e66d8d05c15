// Per-call wait controls of spawn and eval_at_depth: a "readyok" limit
// that replaces the engine's own, and a stop flag that ends whichever wait
// the call is in. The engines' own limits are set far beyond the test's
// patience, so a control that is not obeyed fails the wait for the call's
// end instead of ending that wait by its own limit.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "fake_engine.h"

namespace {

using namespace engine;
using namespace engine::testing;
using runtime::Runtime;

constexpr const char* kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* kE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
constexpr auto kGuard = test_support::kPatience;

Timeouts endless() {
  Timeouts t;
  t.start_ready = std::chrono::hours(1);
  t.stopped_bestmove = std::chrono::hours(1);
  t.barrier_ready = std::chrono::hours(1);
  t.depth_reply = std::chrono::hours(1);
  return t;
}

std::string section(const char* fen, const std::string& actions) { return std::string("fen ") + fen + "\n" + actions; }

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

template <class T>
std::future<T> start_call(Runtime& rt, runtime::Task<T> call) {
  return boost::asio::co_spawn(rt.executor(), std::move(call), boost::asio::use_future);
}

TEST(WaitControl, TheReadyLimitReplacesTheEnginesOwnForThatCallOnly) {
  Runtime rt;
  {
    // Ten seconds, as long as the program gives a start: time enough for
    // the fake to start (its process id is read below) also on a busy
    // machine, and far below the engine's own hour.
    FakeEngine fake("readyok never");
    auto f = start_call(rt, Engine::spawn("Fake", fake.path(), {}, endless(), WaitControl{10s, nullptr}));
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready) << "the start's end at the call's own limit";
    auto s = f.get();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, ErrorCode::Unresponsive);
    EXPECT_EQ(process_state(fake.pid()), 0);  // killed and reaped
  }
  {
    // Answers the handshake, then stops reading and writing mid-search.
    FakeEngine fake(section(kStart, "freeze\n"));
    Timeouts t = endless();
    t.depth_reply = 200ms;
    t.stopped_bestmove = 200ms;
    auto e = rt.block_on(Engine::spawn("Fake", fake.path(), {}, t));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(rt.block_on((*e)->eval_at_depth(kStart, 5)).value(), std::nullopt);  // no answer in time
    auto f = start_call(rt, (*e)->eval_at_depth(kE4, 5, WaitControl{300ms, nullptr}));
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready) << "the evaluation's end at the call's own limit";
    auto d = f.get();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().code, ErrorCode::Unresponsive);
  }
}

// Each wait a call can be in, ended by the flag: the call fails with
// Stopped at once, and a search it had started is sent "stop". (The
// barrier before a search waits for its "readyok" the way the start does.)
TEST(WaitControl, TheStopFlagEndsEveryWaitOfTheCall) {
  Runtime rt;
  struct Case {
    const char* name;
    std::string script;
    bool prepare_frozen;        // run one search that freezes the engine first
    std::string waiting_after;  // the log text that shows the call is waiting
  };
  const std::vector<Case> cases = {
      {"the start's readyok", "readyok never", false, "isready\n"},
      {"the bestmove of the search", section(kStart, "hang\n"), false, "go depth 7\n"},
      {"a stopped search's bestmove", section(kE4, "hang\n"), true, "stop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine fake(c.script);
    std::atomic<bool> stop{false};
    const WaitControl control{std::nullopt, &stop};
    std::future<Result<std::optional<Eval>>> call;
    std::future<Result<EngineRef>> spawning;
    EngineRef engine;
    std::size_t marks_before = 0;
    if (c.waiting_after == "isready\n" && !c.prepare_frozen) {
      spawning = start_call(rt, Engine::spawn("Fake", fake.path(), {}, endless(), control));
    } else {
      Timeouts t = endless();
      if (c.prepare_frozen) t.depth_reply = 200ms;
      auto e = rt.block_on(Engine::spawn("Fake", fake.path(), {}, t));
      ASSERT_TRUE(e.has_value());
      engine = *e;
      if (c.prepare_frozen) {
        // A search that never answers, given up by its own limit.
        EXPECT_EQ(rt.block_on(engine->eval_at_depth(kE4, 5)).value(), std::nullopt);
      }
      marks_before = count_of(fake.log(), c.waiting_after);
      call = start_call(rt, engine->eval_at_depth(kStart, 7, control));
    }
    ASSERT_TRUE(eventually([&] { return count_of(fake.log(), c.waiting_after) > marks_before; }, kGuard))
        << "the call to wait after " << c.waiting_after;
    stop.store(true);
    engine::Error error;
    if (spawning.valid()) {
      ASSERT_EQ(spawning.wait_for(kGuard), std::future_status::ready) << "the start's end by the flag";
      auto s = spawning.get();
      ASSERT_FALSE(s.has_value());
      error = s.error();
      EXPECT_TRUE(eventually([&] { return process_state(fake.pid()) == 0; }, kGuard));  // killed and reaped
    } else {
      ASSERT_EQ(call.wait_for(kGuard), std::future_status::ready) << "the call's end by the flag";
      auto d = call.get();
      ASSERT_FALSE(d.has_value());
      error = d.error();
    }
    EXPECT_EQ(error.code, ErrorCode::Stopped);
    if (c.waiting_after == "go depth 7\n") {
      EXPECT_TRUE(eventually([&] { return fake.log().ends_with("go depth 7\nstop\n"); }, kGuard)) << fake.log();
    }
  }
}

TEST(WaitControl, ACallWhoseFlagIsAlreadySetWritesNothing) {
  Runtime rt;
  FakeEngine fake("");
  auto e = rt.block_on(Engine::spawn("Fake", fake.path(), {}));
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(eventually([&] { return fake.log().ends_with("isready\n"); }, kGuard));
  const std::string before = fake.log();
  std::atomic<bool> stop{true};
  auto d = rt.block_on((*e)->eval_at_depth(kStart, 3, WaitControl{std::nullopt, &stop}));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code, ErrorCode::Stopped);
  // The engine serves the next call as before.
  auto next = rt.block_on((*e)->eval_at_depth(kStart, 3));
  ASSERT_TRUE(next.has_value());
  const std::string after = fake.log();
  EXPECT_EQ(count_of(after, "go depth"), 1u) << after;
  EXPECT_TRUE(after.starts_with(before));
}

}  // namespace
