// WaitQueue: the one suspension mechanism under the runtime's Notify,
// AsyncMutex and one-shot channel. A task waits until its owner completes
// it; waiters are completed oldest first; a wait can be cancelled (a time
// limit racing it, a task that is shut down) and then leaves the queue
// without taking anything.
//
// It exists because Asio 1.81's concurrent_channel mishandles cancellation:
// after a cancelled receive on a buffered channel its state says "full"
// forever, so every later send is lost.
//
// Thread contract: all members may be used from any thread; the owner's own
// state is guarded by `mutex`, held while deciding whether a wait finishes
// at once and while completing waiters, so no wake-up is lost between the
// two. Completions are posted to the waiter's executor, never run inline.
// Waits still queued when the queue is destroyed are dropped unfinished.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace runtime::detail {

namespace asio = boost::asio;

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  // A suspended wait: its handler and the executor it resumes on.
  struct Waiter {
    Handler handler;
    asio::any_io_executor executor;
  };

  explicit WaitQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Guards the queue and the owner's state.
  std::mutex mutex;

  // Starts a wait. Under the mutex, `ready()` decides: an error code ends
  // the wait at once with it (success included); nothing queues the wait.
  // A cancelled wait ends with operation_aborted.
  template <class Ready, class Token>
  auto async_wait(Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), ready = std::move(ready)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::any_io_executor executor = asio::get_associated_executor(handler, self->executor_);
          Waiter waiter{Handler(std::move(handler)), std::move(executor)};
          std::unique_lock lock(self->mutex);
          if (std::optional<boost::system::error_code> now = ready()) {
            lock.unlock();
            post(std::move(waiter), *now);
            return;
          }
          auto node = std::make_shared<Waiter>(std::move(waiter));
          // The slot is set before the waiter becomes visible to completers;
          // a cancellation arriving after completion finds nothing to do.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<WaitQueue>(self), key = node.get()](asio::cancellation_type type) {
              if (type == asio::cancellation_type::none) return;
              if (auto q = weak.lock()) q->cancel(key);
            });
          }
          self->waiters_.push_back(std::move(node));
        },
        token);
  }

  // With the mutex held: completes the oldest waiter with `ec`; false when
  // none waits.
  bool complete_front(boost::system::error_code ec) {
    if (waiters_.empty()) return false;
    std::shared_ptr<Waiter> w = std::move(waiters_.front());
    waiters_.pop_front();
    post(std::move(*w), ec);
    return true;
  }

  // With the mutex held: completes every waiter with `ec`.
  void complete_all(boost::system::error_code ec) {
    while (complete_front(ec)) {
    }
  }

 private:
  void cancel(const Waiter* key) {
    std::lock_guard lock(mutex);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->get() == key) {
        std::shared_ptr<Waiter> w = std::move(*it);
        waiters_.erase(it);
        post(std::move(*w), asio::error::operation_aborted);
        return;
      }
    }
  }

  static void post(Waiter w, boost::system::error_code ec) {
    asio::any_io_executor executor = w.executor;
    asio::post(executor, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  asio::any_io_executor executor_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace runtime::detail
