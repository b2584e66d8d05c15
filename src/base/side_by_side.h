// Independent steps run side by side on the data-parallel pool (oneTBB):
// the subtrees under one branch or the tables of one commit in the store
// engine, the reads of one request in the game database.
#pragma once

#include <cstddef>
#include <optional>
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

}  // namespace base
