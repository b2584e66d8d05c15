// Independent steps run side by side on the data-parallel pool: the
// subtrees under one branch, the tables of one commit.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "zelk/error.h"

namespace zelk {

// Runs step(k) for every k in 0..count, at least `grain` to a task, and
// gives the first failure in order of k once every step has ended. The
// wait is isolated: a waiting thread takes on none of the pool's unrelated
// work (an import's next batch), which would hold the steps' caller up
// until it ended.
template <class Step>
StorageResult<void> side_by_side(size_t count, Step step, size_t grain = 1) {
  if (count == 1) return step(0);
  std::vector<std::optional<StorageError>> failures(count);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, grain), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t k = range.begin(); k < range.end(); ++k) {
        if (auto done = step(k); !done) failures[k] = std::move(done).error();
      }
    });
  });
  for (auto& failure : failures) {
    if (failure) return base::fail(std::move(*failure));
  }
  return {};
}

}  // namespace zelk
