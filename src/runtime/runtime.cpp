// The runtime's threads, SIGPIPE and the non-template helpers.
#include "runtime/runtime.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/detached.hpp>

namespace runtime {

namespace {
// Set by each worker before it runs any task and null on every other thread, the blocking pool's
// included, so run_blocking() asserts when called from inside blocking work.
thread_local Runtime* current_runtime = nullptr;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {
// hardware_concurrency() may return 0 when the count is unknown; the floor covers that too. Asked
// 2 gives 4; asked 0 on 16 hardware threads gives 16.
unsigned worker_threads(unsigned asked) { return std::max(4u, asked ? asked : std::thread::hardware_concurrency()); }
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(worker_threads(workers))),
      blocking_(std::max(1u, blocking_threads)),
      keep_running_(io_.get_executor()) {
  // The work guard already exists here, since members are initialised in declaration order;
  // without it io_.run() would return at once on an empty queue and the worker would end.
  const unsigned n = worker_threads(workers);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      current_runtime = this;
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  // Dropping the guard alone would let the workers run until no work is left; stop() makes run()
  // return once the handlers now executing finish.
  io_.stop();
  for (auto& t : workers_) t.join();
  // Blocking work that finishes now posts its completion to the stopped
  // workers' queue, which stays alive until the members are destroyed.
  blocking_.join();
}

Runtime* Runtime::current() { return current_runtime; }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    // Null after a normal end. An exception escaping this handler would leave io_.run() and
    // terminate the program, so both kinds are caught.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "marolin: task ended by an exception: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "marolin: task ended by an exception\n");
    }
  });
}

Task<bool> detail::race_timer(std::chrono::steady_clock::duration limit, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  // Index 0 is `op`, index 1 the timer.
  co_return r.index() == 0;
}

Task<bool> timeout(std::chrono::steady_clock::duration limit, Task<void> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_timer(limit, std::move(op)), asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::error_code to_std_error(const boost::system::error_code& ec) {
  // The number is kept and only the category is swapped: system 2 (ENOENT) stays 2.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return std::error_code(ec.value(), ec.category() == boost::system::system_category() ? std::system_category()
                                                                                          : std::generic_category());
  return ec;
}

}  // namespace runtime
