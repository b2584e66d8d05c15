// Waiting for a condition that no signal reports (a file another process
// writes, a thread blocked inside a call): it is looked at again every
// few milliseconds until it holds or the patience runs out. Where a
// signal exists (a condition variable, a future, a gate), wait on that
// instead.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Long enough never to run out on a loaded machine when the awaited thing
// does happen: a wait bounded by it ends only a hang.
inline constexpr std::chrono::seconds kPatience{120};

// Where the program promises a time (an engine ended two seconds after the
// stop, a request refused at its limit), a test counts from the event that
// starts the program's clock and allows this much beyond the promise: a
// busy machine runs the program's timers late, but never by this much, and
// a wait for a far longer limit still shows.
inline constexpr std::chrono::seconds kBusyRoom{30};

// True once `cond` holds; false when `limit` passed first.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
