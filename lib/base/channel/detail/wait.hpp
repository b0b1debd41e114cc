#pragma once

// Waiting machinery shared by the channels: blocked threads wait on a condition variable of
// the channel's mutex; asynchronous operations park in a list and are retried on every
// notification. Everything here runs with the channel's mutex held unless said otherwise.

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel/error.hpp"

namespace ovix::base::channel::detail {

using Clock = std::chrono::steady_clock;

/// A pause inside a short spin (it lets the sibling hardware thread run).
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// The part of every channel state that waiting needs: one mutex guards the whole state.
struct StateBase {
  std::mutex mutex;
  virtual ~StateBase() = default;
};

/// An asynchronous operation of a channel. Its value is taken only when the operation runs on
/// its handler's executor, never when a notification arrives: an operation cancelled before it
/// runs (it lost an `||` race, say) takes nothing, so no item is lost. Every member is guarded
/// by the channel's mutex.
class AsyncWaiter {
 public:
  enum class Phase : std::uint8_t { Scheduled, Parked, Done };

  explicit AsyncWaiter(const void* owner) : owner_(owner) {}
  virtual ~AsyncWaiter() = default;
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;

  /// Posts a run of the operation to its handler's executor.
  virtual void schedule(std::shared_ptr<AsyncWaiter> self) = 0;

  /// The receiver or sender object that started the operation.
  const void* owner() const { return owner_; }

  Phase phase = Phase::Scheduled;
  bool cancelled = false;

 private:
  const void* owner_;
};

/// Everyone waiting for one condition of a channel (data, room, a change, ...).
/// Wake-ups taken off a wait set under the channel's mutex and sent once it is released, so
/// that a woken receiver finds the mutex free instead of blocking on it at once.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { deliver(); }

  void add(std::shared_ptr<AsyncWaiter> op) {
    if (few_count_ < few_.size()) {
      few_[few_count_++] = std::move(op);
    } else {
      more_.push_back(std::move(op));
    }
  }
  void wake_blocked(std::condition_variable& cv) { cv_ = &cv; }

  /// Sends the wake-ups; call it without the channel's mutex, while the channel lives.
  void deliver();

 private:
  std::array<std::shared_ptr<AsyncWaiter>, 4> few_;
  std::size_t few_count_ = 0;
  std::vector<std::shared_ptr<AsyncWaiter>> more_;
  std::condition_variable* cv_ = nullptr;
};

class WaitSet {
 public:
  /// Blocked threads wait on this with the channel's mutex.
  std::condition_variable cv;

  /// Registers a new operation and schedules its first run.
  void start(std::shared_ptr<AsyncWaiter> op) {
    ops_.push_back(op);
    op->schedule(std::move(op));
  }

  /// Registers a new operation that found nothing: it waits for the next notification.
  void park(std::shared_ptr<AsyncWaiter> op) {
    op->phase = AsyncWaiter::Phase::Parked;
    ops_.push_back(std::move(op));
  }

  /// Wakes every blocked thread and schedules every parked operation to try again.
  void notify_all() {
    cv.notify_all();
    for (auto& op : ops_) {
      if (op->phase == AsyncWaiter::Phase::Parked) {
        op->phase = AsyncWaiter::Phase::Scheduled;
        op->schedule(op);
      }
    }
  }

  /// `notify_all` whose wake-ups go out through `out` once the caller has released the
  /// channel's mutex. The operations are marked scheduled now: nothing schedules them twice.
  void notify_all_later(Wakeups& out) {
    out.wake_blocked(cv);
    for (auto& op : ops_) {
      if (op->phase == AsyncWaiter::Phase::Parked) {
        op->phase = AsyncWaiter::Phase::Scheduled;
        out.add(op);
      }
    }
  }

  /// Makes `op` finish with `kCancelled` at its next run (scheduled now when it is parked).
  void cancel(AsyncWaiter* op) {
    for (auto& o : ops_) {
      if (o.get() != op) continue;
      o->cancelled = true;
      if (o->phase == AsyncWaiter::Phase::Parked) {
        o->phase = AsyncWaiter::Phase::Scheduled;
        o->schedule(o);
      }
      return;
    }
  }

  /// Cancels every unfinished operation started by `owner`; none of them touches the owner
  /// again.
  void cancel_owned_by(const void* owner) {
    for (auto& o : ops_) {
      if (o->owner() == owner) cancel(o.get());
    }
  }

  /// Forgets a finished operation.
  void finish(AsyncWaiter* op) {
    op->phase = AsyncWaiter::Phase::Done;
    std::erase_if(ops_, [&](const auto& o) { return o.get() == op; });
  }

 private:
  std::vector<std::shared_ptr<AsyncWaiter>> ops_;  // unfinished operations
};

inline void Wakeups::deliver() {
  if (cv_ != nullptr) std::exchange(cv_, nullptr)->notify_all();
  for (std::size_t i = 0; i < few_count_; ++i) {
    AsyncWaiter& op = *few_[i];
    op.schedule(std::move(few_[i]));
  }
  few_count_ = 0;
  for (auto& op : more_) op->schedule(std::move(op));
  more_.clear();
}

/// One operation with completion signature `void(R)`. `Attempt` is called with the channel's
/// mutex held, on the handler's executor, and yields the result once the operation can finish.
template <class R, class Handler, class Attempt>
class AsyncOp final : public AsyncWaiter {
 public:
  AsyncOp(std::weak_ptr<StateBase> state, WaitSet* waits, const void* owner, Handler handler,
          Attempt attempt)
      : AsyncWaiter(owner),
        state_(std::move(state)),
        waits_(waits),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        attempt_(std::move(attempt)) {}

  void schedule(std::shared_ptr<AsyncWaiter> self) override {
    // Called with the mutex held, or by a sender that holds the state: it is alive; the run
    // keeps it alive. A sender on another thread is still inside the executor's context while
    // the post returns; by then the run may have finished the operation, its task ended and
    // the context been destroyed. So the run first waits for the post to return (`posting_`).
    // That wait is a spin: the post is a few instructions and at most one wake-up from done,
    // where sleeping on a lock would cost the woken thread a second sleep and wake-up.
    posting_.store(true, std::memory_order_relaxed);  // published by the post itself
    asio::post(work_.get_executor(),
               [self = std::static_pointer_cast<AsyncOp>(std::move(self)), state = state_.lock()] {
                 self->wait_posted();
                 self->run(*state);
               });
    posting_.store(false, std::memory_order_release);
  }

 private:
  void wait_posted() const {
    for (int spins = 0; posting_.load(std::memory_order_acquire); ++spins) {
      if (spins < 64) {
        cpu_relax();
      } else {
        std::this_thread::yield();  // the poster lost its CPU meanwhile
      }
    }
  }

  void run(StateBase& state) {
    std::unique_lock lock(state.mutex);
    std::optional<R> result;
    if (cancelled) {
      result.emplace(fail(ChannelError{ChannelErrc::Cancelled}));
    } else {
      result = attempt_();
    }
    if (!result) {
      phase = Phase::Parked;
      return;
    }
    waits_->finish(this);  // `self` of the posted run keeps this alive
    lock.unlock();
    auto work = std::move(work_);
    std::move(handler_)(std::move(*result));
  }

  std::weak_ptr<StateBase> state_;
  WaitSet* waits_;  // lives inside the state
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Attempt attempt_;
  std::atomic<bool> posting_{false};  // set while a run is being posted
};

/// Installed in an operation's cancellation slot: makes the operation finish with
/// `kCancelled` unless it finished already.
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
    waits->cancel(o.get());
  }
};

/// Where an asynchronous operation makes its first try.
enum class FirstTry : std::uint8_t {
  /// On the handler's executor, like every later try.
  OnExecutor,
  /// At once, in the caller, with the channel's mutex held: a result is handed to the handler
  /// through its executor (never inside the caller); nothing parks the operation until a
  /// notification, without a run on the executor first. For a caller that has just found the
  /// channel empty, the common case, starting then costs no post. The result is taken before
  /// the handler runs: only for operations that nothing cancels between the two to drop what
  /// they took (a cancelled operation that has already taken a result still delivers it).
  InCaller,
  /// In the caller, with the channel's mutex held, a look that takes nothing (`ready`): a
  /// result waiting starts the operation as `OnExecutor` does; none parks it until a
  /// notification, without a run on the executor first. It takes and is cancelled exactly as
  /// `OnExecutor` (a value is taken only by a run on the executor), and spares the run that
  /// would only find the channel empty, with the post that may wake another thread for it.
  LookInCaller,
};

/// The look of a first try other than `FirstTry::LookInCaller`: never called.
struct NoLook {
  bool operator()() const { return false; }
};

/// Starts an asynchronous operation with completion signature `void(R)`. It runs on the
/// handler's associated executor (never inside the caller): `attempt` is tried there (first
/// in the caller with `FirstTry::InCaller`); when it yields nothing the operation parks on
/// `waits` until a notification, then tries again. A cancellation through the handler's slot,
/// or of `owner`'s operations, makes it finish with `kCancelled` without calling `attempt`
/// again.
///
/// A coroutine that races such an operation against others (`a || b`) should run on a strand
/// or a one-thread context: then the loser is cancelled before it runs and takes nothing.
///
/// With `FirstTry::LookInCaller`, `ready` (called with the channel's mutex held) tells without
/// taking anything whether `attempt` would yield a result now.
template <class R, class Token, class Attempt, class Look = NoLook>
auto async_wait(std::shared_ptr<StateBase> state, WaitSet& waits, const void* owner,
                Attempt attempt, Token&& token, FirstTry first = FirstTry::OnExecutor,
                Look ready = Look{}) {
  return asio::async_initiate<Token, void(R)>(
      [state = std::move(state), waits = &waits, owner, first, attempt = std::move(attempt),
       ready = std::move(ready)](auto handler) mutable {
        using Handler = decltype(handler);
        std::unique_lock lock(state->mutex);
        if (first == FirstTry::InCaller) {
          if (std::optional<R> result = attempt()) {
            lock.unlock();
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor,
                       [handler = std::move(handler), result = std::move(*result)]() mutable {
                         std::move(handler)(std::move(result));
                       });
            return;
          }
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        // From the thread's own recycled blocks when it runs an asio context: a receiver
        // that waits for each message would otherwise allocate its operation every time.
        using Op = AsyncOp<R, Handler, Attempt>;
        auto op = std::allocate_shared<Op>(asio::recycling_allocator<Op>(), state, waits, owner,
                                           std::move(handler), std::move(attempt));
        if (slot.is_connected()) {
          slot.template emplace<CancelHandler>(CancelHandler{state, waits, op});
        }
        if (first == FirstTry::InCaller || (first == FirstTry::LookInCaller && !ready())) {
          waits->park(std::move(op));
        } else {
          waits->start(std::move(op));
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
      return R(fail(ChannelError{ChannelErrc::TimedOut}));
    }
  }
}

}  // namespace ovix::base::channel::detail
