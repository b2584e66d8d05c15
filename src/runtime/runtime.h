// The `runtime` module, on `base` alone, is the program's asynchronous
// machinery and its child processes. It knows no chess, no game database and
// no network: what a task does is its caller's.
//
// The asynchronous runtime every server-side task runs on: Boost.Asio with
// C++20 coroutines (asio::awaitable), plus the few pieces Asio lacks.
//
// - Runtime: the worker threads that run tasks (at least four, so one task
//   stuck in a blocking call never stalls the others) and a separate pool
//   for blocking work (store imports, file hashing), reached through
//   run_blocking().
// - Notify, AsyncMutex, WatchSender/WatchReceiver, OneShotSender/Receiver:
//   the synchronisation pieces (their own headers state their contracts).
// - timeout(), sleep_for(): time limits around waits.
// - ChildProcess, start_child(): a child with piped standard streams.
//
// The program ignores SIGPIPE (ignore_sigpipe(), called once at start):
// writing to a child that has ended must give an error value, not end us.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/panic.h"
#include "runtime/async_mutex.h"
#include "runtime/child_process.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace runtime {

template <class T>
using Task = asio::awaitable<T>;

// Makes writes to a pipe whose reader has gone fail with EPIPE instead of
// killing the process. Idempotent; call before starting any child process.
void ignore_sigpipe();

// Worker threads plus the blocking pool.
//
// Thread contract: spawn(), executor() and block_on() may be called from any
// thread; block_on() must not be called from one of this runtime's own
// threads (it would wait on the thread that has to do the work). The
// destructor stops the workers (pending tasks are dropped unfinished) and
// waits for blocking work already running.
class Runtime {
 public:
  // `workers` 0 means one per hardware thread; fewer than 4 become 4.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 16);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Executor executor() { return io_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // The runtime whose worker thread is calling, or null.
  static Runtime* current();

  // Starts a task on the workers and returns at once. A task that ends by
  // an exception (a Panic) is reported on standard error; nothing else sees it.
  void spawn(Task<void> task);

  // Runs a task on the workers and waits for its result on this thread.
  template <class T>
  T block_on(Task<T> task) {
    MAROLIN_ASSERT(current() != this);
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::thread_pool blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

// Runs `fn` on the blocking pool of the calling task's runtime and resumes
// the task with its result (or its exception) on the workers.
//
// g++ 12 destroys twice a temporary closure (or any aggregate whose members
// have destructors) that is created inside a co_await expression: its
// captured values are destroyed twice, which corrupts the heap. A lambda
// that captures such values by copy must be named before it is awaited:
//   auto work = [copy] { ... };
//   co_await run_blocking(std::move(work));
// Lambdas that capture only references or trivial values are unaffected.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  Runtime* rt = Runtime::current();
  MAROLIN_ASSERT(rt != nullptr);
  // Named, not built inside the co_await below (see above).
  auto call = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  co_return co_await asio::co_spawn(rt->blocking_executor(), std::move(call), asio::use_awaitable);
}

namespace detail {
template <class T>
Task<std::optional<T>> race_timer(std::chrono::steady_clock::duration limit, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
Task<bool> race_timer(std::chrono::steady_clock::duration limit, Task<void> op);
}  // namespace detail

// Waits for `op` at most `limit`: its result, or nothing when the time ran
// out first (the operation is then cancelled). The race runs on a strand of
// its own: Asio's cancellation between the two sides is not safe when they
// complete on two worker threads at once.
template <class T>
Task<std::optional<T>> timeout(std::chrono::steady_clock::duration limit, Task<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_timer(limit, std::move(op)), asio::use_awaitable);
}

// The same for an operation without a result: true when it finished in time.
Task<bool> timeout(std::chrono::steady_clock::duration limit, Task<void> op);

// Suspends the calling task for `d` without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Asio's error as a standard one; operating-system errors keep the system
// category, so they compare equal to std::errc values.
std::error_code to_std_error(const boost::system::error_code& ec);

}  // namespace runtime
