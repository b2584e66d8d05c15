// Notify: a wake-up signal between tasks that keeps at most one signal for a
// waiter that comes later. A signal given while nobody waits is stored, so a
// wait begun after the event it stands for still finishes; further signals
// while one is stored are dropped (they would wake nobody new).
//
// Thread contract: every member may be called from any thread at once. A wait
// may be cancelled (a time limit racing it); a cancelled wait consumes
// nothing.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_queue.h"

namespace runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

class Notify {
 public:
  explicit Notify(const Executor& executor) : queue_(std::make_shared<detail::WaitQueue>(executor)) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiting task, or stores the signal when none waits.
  void notify_one() {
    std::lock_guard lock(queue_->mutex);
    if (closed_) return;
    if (!queue_->complete_front({})) stored_ = true;
  }

  // Finishes with true on a signal (a stored one at once), with false once
  // closed (or when cancelled).
  asio::awaitable<bool> wait() {
    auto [ec] = co_await queue_->async_wait(
        [this]() -> std::optional<boost::system::error_code> {
          if (stored_) {
            stored_ = false;
            return boost::system::error_code{};
          }
          if (closed_) return asio::error::shut_down;
          return std::nullopt;
        },
        asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Every current and later wait finishes with false; a stored signal is
  // dropped.
  void close() {
    std::lock_guard lock(queue_->mutex);
    closed_ = true;
    stored_ = false;
    queue_->complete_all(asio::error::shut_down);
  }

 private:
  std::shared_ptr<detail::WaitQueue> queue_;
  bool stored_ = false;  // under queue_->mutex
  bool closed_ = false;  // under queue_->mutex
};

}  // namespace runtime
