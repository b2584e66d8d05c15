// Watch channel: one sender publishes a value; receivers see only the most
// recent one and can wait until a value they have not seen yet is there.
//
// Each receiver remembers the last version it looked at. changed() finishes
// at once when a newer version exists, and otherwise when the next one is
// published. A receiver made by copying starts from its source's point; a
// receiver that never marks anything seen (get() does not) therefore hands
// copies for which every value published since the channel's start is
// unseen. Once the sender is gone, changed() fails (false) after the last
// unseen value has been reported; the last value stays readable.
//
// Thread contract: the sender and any number of receivers may be used from
// different threads at once; one receiver object belongs to one task at a
// time. publish() never waits for receivers; get() copies the value under a
// short internal lock, so keep T cheap to copy or share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/notify.h"

namespace runtime {

namespace detail {

template <class T>
struct WatchState {
  WatchState(const Executor& ex, T initial) : executor(ex), value(std::move(initial)) {}

  Executor executor;
  std::mutex mutex;
  T value;
  uint64_t version = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Notify>> receivers;  // one wake-up per receiver
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(const Executor& executor, T initial);

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) = delete;
  ~WatchReceiver() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    std::erase(state_->receivers, wake_);
  }

  // A copy of the current value; marks nothing seen.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value was published since this receiver last looked.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for an unseen value and marks it seen: true. False once the
  // sender is gone and nothing unseen is left.
  asio::awaitable<bool> changed() {
    for (;;) {
      if (auto ready = poll()) co_return *ready;
      // A wake-up stored for a value already seen only costs one more pass.
      co_await wake_->wait();
    }
  }

 private:
  template <class>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(const Executor&, U);

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, uint64_t seen)
      : state_(std::move(state)), seen_(seen), wake_(std::make_shared<Notify>(state_->executor)) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) wake_->close();
    else state_->receivers.push_back(wake_);
  }

  std::optional<bool> poll() {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (state_->closed) return false;
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_;
  std::shared_ptr<Notify> wake_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& r : state_->receivers) r->close();
    state_->receivers.clear();
  }

  // Replaces the value and wakes every receiver waiting for a change.
  void publish(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    for (auto& r : state_->receivers) r->notify_one();
  }

  // A receiver that has seen everything published so far.
  WatchReceiver<T> subscribe() const {
    uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(const Executor&, U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A new channel holding `initial` as its unseen-by-nobody starting value
// (version 0): a receiver has nothing unseen until the first publish.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(const Executor& executor, T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(executor, std::move(initial));
  WatchReceiver<T> rx(state, 0);
  return {WatchSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace runtime
