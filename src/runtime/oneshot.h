// One-shot channel: one value from one sender to one receiver. A sender
// dropped without sending tells the receiver that no value will come; a
// value sent after the receiver is gone is simply lost.
//
// Thread contract: the two ends may live on different threads; each end is
// used by one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_queue.h"

namespace runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

namespace detail {
template <class T>
struct OneShotState {
  explicit OneShotState(const Executor& ex) : queue(std::make_shared<WaitQueue>(ex)) {}
  std::shared_ptr<WaitQueue> queue;
  std::optional<T> value;    // under queue->mutex
  bool sender_gone = false;  // under queue->mutex
};
}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const Executor& executor);

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  void send(T value) { finish(std::move(value)); }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot(const Executor&);
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  void finish(std::optional<T> value) {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->queue->mutex);
    state->value = std::move(value);
    state->sender_gone = true;
    state->queue->complete_all({});
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;

  // The value, or nothing once the sender is gone without sending (or when
  // the wait is cancelled).
  asio::awaitable<std::optional<T>> receive() {
    auto [ec] = co_await state_->queue->async_wait(
        [this]() -> std::optional<boost::system::error_code> {
          if (state_->sender_gone) return boost::system::error_code{};
          return std::nullopt;
        },
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    std::lock_guard lock(state_->queue->mutex);
    co_return std::exchange(state_->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot(const Executor&);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(const Executor& executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(executor);
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace runtime
