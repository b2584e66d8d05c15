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
// does happen.
inline constexpr std::chrono::seconds kPatience{120};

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
