#pragma once

// Waiting machinery shared by the channels: blocked threads wait on a condition variable of
// the channel's mutex; asynchronous operations park in a list and are retried on every
// notification. Everything here runs with the channel's mutex held unless said otherwise.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/channel/error.hpp"

namespace ovix::base::channel::detail {

using Clock = std::chrono::steady_clock;

/// The part of every channel state that waiting needs: one mutex guards the whole state.
struct StateBase {
  std::mutex mutex;
  virtual ~StateBase() = default;
};

/// A parked asynchronous operation. Its calls happen with the channel's mutex held.
class AsyncWaiter {
 public:
  explicit AsyncWaiter(const void* owner) : owner_(owner) {}
  virtual ~AsyncWaiter() = default;
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;

  /// Tries to finish the operation now; true when it finished (its handler is posted, never
  /// run inline) and it must leave the wait list.
  virtual bool try_complete() = 0;
  /// Finishes the operation with `kCancelled`.
  virtual void cancel() = 0;

  /// The receiver or sender object that started the operation (to cancel its operations
  /// when that object is destroyed).
  const void* owner() const { return owner_; }

 private:
  const void* owner_;
};

/// Everyone waiting for one condition of a channel (data, room, a change, ...).
class WaitSet {
 public:
  /// Blocked threads wait on this with the channel's mutex.
  std::condition_variable cv;

  void add(std::shared_ptr<AsyncWaiter> waiter) { async_.push_back(std::move(waiter)); }

  /// Removes a parked operation; false when it is no longer parked.
  bool remove(const AsyncWaiter* waiter) {
    auto it = std::find_if(async_.begin(), async_.end(),
                           [&](const auto& w) { return w.get() == waiter; });
    if (it == async_.end()) return false;
    async_.erase(it);
    return true;
  }

  /// Wakes every blocked thread and retries every parked operation. Safe to re-enter: an
  /// operation that completes may change the state and notify this set again.
  void notify_all() {
    cv.notify_all();
    if (notifying_) {
      again_ = true;
      return;
    }
    notifying_ = true;
    do {
      again_ = false;
      for (std::size_t i = 0; i < async_.size();) {
        if (async_[i]->try_complete()) {
          async_.erase(async_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    } while (again_);
    notifying_ = false;
  }

  /// Cancels the parked operations started by `owner`.
  void cancel_owned_by(const void* owner) {
    for (std::size_t i = 0; i < async_.size();) {
      if (async_[i]->owner() == owner) {
        auto w = std::move(async_[i]);
        async_.erase(async_.begin() + static_cast<std::ptrdiff_t>(i));
        w->cancel();
      } else {
        ++i;
      }
    }
  }

 private:
  std::vector<std::shared_ptr<AsyncWaiter>> async_;
  bool notifying_ = false;
  bool again_ = false;
};

/// One parked operation with completion signature `void(R)`. `Attempt` is called with the
/// channel's mutex held and yields the result once the operation can finish.
template <class R, class Handler, class Attempt>
class AsyncOp final : public AsyncWaiter {
 public:
  AsyncOp(const void* owner, Handler handler, Attempt attempt)
      : AsyncWaiter(owner),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        attempt_(std::move(attempt)) {}

  bool try_complete() override {
    std::optional<R> result = attempt_();
    if (!result) return false;
    finish(std::move(*result));
    return true;
  }

  void cancel() override { finish(R(fail(ChannelError{ChannelErrc::kCancelled}))); }

 private:
  void finish(R result) {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    work_.reset();
  }

  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Attempt attempt_;
};

/// Installed in an operation's cancellation slot: takes the operation off its wait list and
/// finishes it with `kCancelled`, unless it already finished.
struct CancelHandler {
  std::weak_ptr<StateBase> state;
  WaitSet* waits;  // lives inside *state
  std::weak_ptr<AsyncWaiter> op;

  void operator()(asio::cancellation_type type) {
    constexpr auto kHonoured = asio::cancellation_type::terminal |
                               asio::cancellation_type::partial | asio::cancellation_type::total;
    if ((type & kHonoured) == asio::cancellation_type::none) return;
    auto s = state.lock();
    auto o = op.lock();
    if (!s || !o) return;
    std::lock_guard lock(s->mutex);
    if (waits->remove(o.get())) o->cancel();
  }
};

/// Starts an asynchronous operation with completion signature `void(R)`: it finishes at once
/// when `attempt` yields a result, otherwise it parks on `waits` until a notification lets
/// `attempt` succeed, or until its cancellation slot fires. The completion always runs
/// through the handler's associated executor, never inside the caller.
template <class R, class Token, class Attempt>
auto async_wait(std::shared_ptr<StateBase> state, WaitSet& waits, const void* owner,
                Attempt attempt, Token&& token) {
  return asio::async_initiate<Token, void(R)>(
      [state = std::move(state), waits = &waits, owner,
       attempt = std::move(attempt)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<AsyncOp<R, Handler, Attempt>>(owner, std::move(handler),
                                                                 std::move(attempt));
        std::lock_guard lock(state->mutex);
        if (op->try_complete()) return;
        waits->add(op);
        if (slot.is_connected()) {
          slot.template emplace<CancelHandler>(CancelHandler{state, waits, op});
        }
      },
      token);
}

/// Blocks on `waits` until `attempt` yields a result or `deadline` passes (then `kTimedOut`).
/// `lock` holds the channel's mutex.
template <class R, class Attempt>
R blocking_wait(std::unique_lock<std::mutex>& lock, WaitSet& waits,
                std::optional<Clock::time_point> deadline, Attempt&& attempt) {
  for (;;) {
    if (std::optional<R> result = attempt()) return std::move(*result);
    if (!deadline) {
      waits.cv.wait(lock);
    } else if (waits.cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      if (std::optional<R> result = attempt()) return std::move(*result);
      return R(fail(ChannelError{ChannelErrc::kTimedOut}));
    }
  }
}

}  // namespace ovix::base::channel::detail
