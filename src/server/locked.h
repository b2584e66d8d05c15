// Locked<T>: a value behind a plain mutex that poisons. When a panic (any
// exception) unwinds through a Guard, the value may be half-changed, so the
// lock is marked poisoned, and from then on every lock() panics in turn:
// whoever tries next ends the same way instead of working on broken state.
// Poisoning is never turned into an error message.
//
// Thread contract: lock() may be called from any thread at once; a Guard is
// held for short, non-suspending stretches only (never across a co_await)
// and released on the thread that took it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/panic.h"

namespace server {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      // More exceptions in flight than when the lock was taken: we are
      // being unwound by one, and the value may be half-changed.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Locked;
    explicit Guard(Locked* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Locked* owner_;
    int exceptions_;
  };

  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Waits for the lock; panics when it is poisoned.
  Guard lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      base::panic("lock poisoned by an earlier panic");
    }
    return Guard(this);
  }

  // The lock unless it is poisoned, for destructors and clean-up paths that
  // must not throw: they skip their work on a poisoned value.
  std::optional<Guard> lock_unless_poisoned() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace server
