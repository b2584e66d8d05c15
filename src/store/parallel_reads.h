// Independent reads of one request run side by side on the data-parallel
// pool, each in a read transaction of its own. The puzzle tables are only
// ever added to (a puzzle and all its index rows in one commit, none
// changed or removed later), so reads from two snapshots agree on every
// puzzle both see, and an intersection of them is exactly the answer of the
// older snapshot. Steps may also share one read transaction, each with
// ranges of its own: the snapshot's pages are read from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "store/error.h"

namespace store {

// Runs step(k) for every k in 0..count and gives the first failure in order
// of k once every step has ended. The wait is isolated: the calling thread
// takes on none of the pool's unrelated work (an import's replay) meanwhile.
template <class Step>
Result<void> read_side_by_side(size_t count, Step step) {
  if (count == 1) return step(0);
  std::vector<std::optional<Error>> failures(count);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, count, [&](size_t k) {
      if (auto done = step(k); !done) failures[k] = std::move(done).error();
    });
  });
  for (auto& failure : failures) {
    if (failure) return base::fail(std::move(*failure));
  }
  return {};
}

}  // namespace store
