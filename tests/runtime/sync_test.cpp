// The synchronisation pieces of the runtime under real threads: the stored
// signal of Notify, the arrival order and exclusion of AsyncMutex, the
// "unseen since start" rule and closing of the watch channel, and the
// one-shot channel's two ways of ending.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "support/eventually.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;

// Used only where the test expects the awaited thing to happen.
using test_support::kPatience;
// Used where the test expects nothing to happen: a wait of this length must
// come back empty.
constexpr auto kQuiet = 50ms;

TEST(Notify, SignalGivenBeforeTheWaitIsStoredButOnlyOnce) {
  Runtime rt;
  runtime::Notify n(rt.executor());
  n.notify_one();
  n.notify_one();  // a second one while one is stored is dropped
  EXPECT_TRUE(rt.block_on(runtime::timeout(kPatience, n.wait())).value_or(false)) << "the stored signal";
  EXPECT_FALSE(rt.block_on(runtime::timeout(kQuiet, n.wait())).has_value());
}

TEST(Notify, CancelledWaitConsumesNothing) {
  Runtime rt;
  runtime::Notify n(rt.executor());
  EXPECT_FALSE(rt.block_on(runtime::timeout(kQuiet, n.wait())).has_value());
  n.notify_one();
  EXPECT_TRUE(rt.block_on(runtime::timeout(kPatience, n.wait())).value_or(false))
      << "the signal after the cancelled wait";
}

TEST(Notify, WakesAWaiterFromAnotherThreadAndCloseEndsEveryWait) {
  Runtime rt;
  runtime::Notify n(rt.executor());
  std::atomic<int> woken{0};
  auto waiter = [&]() -> Task<bool> {
    bool r = co_await n.wait();
    ++woken;
    co_return r;
  };
  auto first = asio::co_spawn(rt.executor(), waiter(), asio::use_future);
  std::thread([&] { n.notify_one(); }).join();
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready) << "the waiter woken from another thread";
  EXPECT_TRUE(first.get());

  std::vector<std::future<bool>> closed;
  for (int i = 0; i < 3; ++i) closed.push_back(asio::co_spawn(rt.executor(), waiter(), asio::use_future));
  std::thread([&] { n.close(); }).join();
  for (auto& f : closed) {
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready) << "a waiter ended by close";
    EXPECT_FALSE(f.get());
  }
  EXPECT_FALSE(rt.block_on(n.wait()));  // a wait after close fails at once
}

TEST(AsyncMutex, WaitersGetTheValueInArrivalOrder) {
  // One thread runs the waiters, so they queue in the order they start.
  asio::io_context io;
  runtime::AsyncMutex<std::vector<int>> m(io.get_executor());
  auto holder = m.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(io, [&m, i]() -> Task<void> {
      auto g = co_await m.lock();
      g->push_back(i);
    }, asio::detached);
  }
  io.poll();  // every waiter is now queued
  EXPECT_TRUE(holder.value()->empty());
  holder.reset();
  io.run();
  EXPECT_EQ(m.unlocked(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime rt(8);
  struct Counted {
    long plain = 0;  // deliberately not atomic: only the lock protects it
    std::atomic<int> inside{0};
    int max_inside = 0;
  };
  runtime::AsyncMutex<Counted> m(rt.executor());
  constexpr int kTasks = 16, kRounds = 2000;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(rt.executor(), [&m]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await m.lock();
        int now = ++g->inside;
        g->max_inside = std::max(g->max_inside, now);
        ++g->plain;
        if (r % 64 == 0) co_await runtime::sleep_for(0ms);  // hold it across a suspension now and then
        --g->inside;
      }
    }, asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready) << "every task's rounds";
  EXPECT_EQ(m.unlocked().plain, long{kTasks} * kRounds);
  EXPECT_EQ(m.unlocked().max_inside, 1);
}

TEST(Watch, CopiesOfANeverLookingReceiverSeeEverythingSinceTheStart) {
  Runtime rt;
  auto [tx, rx] = runtime::make_watch<int>(rt.executor(), 0);
  {
    runtime::WatchReceiver<int> early = rx;
    EXPECT_FALSE(early.has_changed());  // nothing published yet
  }
  tx.publish(1);
  tx.publish(2);
  EXPECT_EQ(rx.get(), 2);  // looking does not mark seen

  runtime::WatchReceiver<int> late = rx;  // made after both publishes
  EXPECT_TRUE(late.has_changed());
  EXPECT_TRUE(rt.block_on(runtime::timeout(kPatience, late.changed())).value_or(false)) << "the late copy's change";
  EXPECT_EQ(late.get(), 2);
  EXPECT_FALSE(rt.block_on(runtime::timeout(kQuiet, late.changed())).has_value());

  auto current = tx.subscribe();  // a sender's subscription has seen everything
  EXPECT_FALSE(current.has_changed());
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, ReportsTheLastUnseenValueThenFailsOnceTheSenderIsGone) {
  Runtime rt;
  auto made = runtime::make_watch<int>(rt.executor(), 0);
  runtime::WatchReceiver<int> rx = std::move(made.second);
  auto waiting = asio::co_spawn(rt.executor(), [rx]() mutable -> Task<bool> { co_return co_await rx.changed(); },
                                asio::use_future);
  {
    auto tx = std::move(made.first);
    tx.publish(7);
  }  // sender dropped right after its last value
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready) << "the last value before the sender went";
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(rt.block_on(rx.changed()));  // 7 is still unseen by rx itself
  EXPECT_EQ(rx.get(), 7);
  EXPECT_FALSE(rt.block_on(rx.changed()));
  runtime::WatchReceiver<int> after = rx;  // a copy made after the end also fails
  EXPECT_FALSE(rt.block_on(after.changed()));
  EXPECT_EQ(after.get(), 7);
}

TEST(Watch, AReceiverRacingAPublisherThreadEndsOnTheLatestValue) {
  Runtime rt;
  auto made = runtime::make_watch<int>(rt.executor(), 0);
  auto tx = std::make_unique<runtime::WatchSender<int>>(std::move(made.first));
  runtime::WatchReceiver<int> rx = std::move(made.second);
  constexpr int kLast = 20000;
  auto reader = asio::co_spawn(rt.executor(), [rx]() mutable -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.get_and_mark_seen());
    co_return seen;
  }, asio::use_future);
  std::thread([&] {
    for (int i = 1; i <= kLast; ++i) tx->publish(i);
    tx.reset();
  }).join();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready) << "the reader to see the channel close";
  auto seen = reader.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLast);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // never the same value twice
}

TEST(OneShot, DeliversTheValueOrReportsTheSenderGone) {
  Runtime rt;
  {
    auto [tx, rx] = runtime::make_oneshot<std::string>(rt.executor());
    auto got = asio::co_spawn(rt.executor(), [rx = std::move(rx)]() mutable { return rx.receive(); },
                              asio::use_future);
    std::thread([tx = std::move(tx)]() mutable { tx.send("e2e4"); }).join();
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready) << "the value sent";
    EXPECT_EQ(got.get(), std::optional<std::string>("e2e4"));
  }
  {
    auto [tx, rx] = runtime::make_oneshot<std::string>(rt.executor());
    auto got = asio::co_spawn(rt.executor(), [rx = std::move(rx)]() mutable { return rx.receive(); },
                              asio::use_future);
    std::thread([tx = std::move(tx)] {}).join();  // dropped unsent
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready) << "the end of a sender dropped unsent";
    EXPECT_EQ(got.get(), std::nullopt);
  }
  {
    auto made = runtime::make_oneshot<int>(rt.executor());
    { auto gone = std::move(made.second); }
    made.first.send(1);  // nobody listens: lost, no harm
  }
}

}  // namespace
