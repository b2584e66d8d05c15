// Independent steps run side by side on the data-parallel pool (oneTBB):
// the subtrees under one branch or the tables of one commit in the store
// engine, the reads of one request in the game database. Steps that must
// not wait for the pool (it is busy with other work meanwhile) run on
// threads of their own instead.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/result.h"

namespace base {

// Runs step(k) for every k in 0..count, at least `grain` to a task; each
// step returns Result<void, E>. Gives the first failure in order of k once
// every step has ended. The wait is isolated: a waiting thread takes on
// none of the pool's unrelated work (an import's next batch), which would
// hold the steps' caller up until it ended.
template <class Step>
std::invoke_result_t<Step&, size_t> side_by_side(size_t count, Step step, size_t grain = 1) {
  using Outcome = std::invoke_result_t<Step&, size_t>;
  using Error = typename Outcome::error_type;
  if (count == 1) return step(0);
  std::vector<std::optional<Error>> failures(count);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, grain), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t k = range.begin(); k < range.end(); ++k) {
        if (auto done = step(k); !done) failures[k] = std::move(done).error();
      }
    });
  });
  for (auto& failure : failures) {
    if (failure) return fail(std::move(*failure));
  }
  return {};
}

// Runs the jobs side by side, the first on the calling thread and each
// other on a thread of its own, and gives the first failure in job order.
// An exception thrown by a job (out of memory) is thrown again here once
// every job has ended.
template <class E>
Result<void, E> side_by_side_on_threads(std::span<const std::function<Result<void, E>()>> jobs) {
  std::vector<std::optional<E>> failures(jobs.size());
  std::vector<std::exception_ptr> thrown(jobs.size());
  auto run = [&](size_t j) {
    try {
      if (auto done = jobs[j](); !done) failures[j] = std::move(done).error();
    } catch (...) {
      thrown[j] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(jobs.size());
    for (size_t j = 1; j < jobs.size(); ++j) threads.emplace_back(run, j);
    if (!jobs.empty()) run(0);
  }
  for (auto& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
  for (auto& f : failures) {
    if (f) return fail(std::move(*f));
  }
  return {};
}

}  // namespace base
