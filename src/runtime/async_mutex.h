// AsyncMutex<T>: a value behind an asynchronous lock. A task that wants the
// value suspends (it never blocks a worker thread) and gets it in the order
// in which tasks asked: first come, first served. The lock is held by a
// Guard; dropping the Guard hands the value to the next task in line.
//
// Thread contract: lock() and try_lock() may be called from any task on any
// thread at once; the value is reached only through a Guard, and at most one
// Guard exists at a time. A Guard may be dropped on any thread. A lock()
// that is cancelled while it waits leaves the queue without the value.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait_queue.h"

namespace runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }
    AsyncMutex* owner_;
  };

  template <class... Args>
  explicit AsyncMutex(const Executor& executor, Args&&... args)
      : queue_(std::make_shared<detail::WaitQueue>(executor)), value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the value. Throws boost::system::system_error only when the
  // wait is cancelled (then the caller never sees a Guard).
  asio::awaitable<Guard> lock() {
    auto [ec] = co_await queue_->async_wait(
        [this]() -> std::optional<boost::system::error_code> {
          if (held_) return std::nullopt;
          held_ = true;
          return boost::system::error_code{};
        },
        asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(this);
  }

  // The value when nobody holds it, at once; nothing otherwise.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(queue_->mutex);
    if (held_) return std::nullopt;
    held_ = true;
    return Guard(this);
  }

  // The value without the lock, for owners that know no other task can
  // reach it (construction, destruction).
  T& unlocked() { return value_; }

 private:
  void unlock() {
    std::lock_guard lock(queue_->mutex);
    // The lock passes straight to the oldest waiter, so it stays held and
    // no later arrival can overtake the queue.
    if (!queue_->complete_front({})) held_ = false;
  }

  std::shared_ptr<detail::WaitQueue> queue_;
  bool held_ = false;  // under queue_->mutex
  T value_;
};

}  // namespace runtime
