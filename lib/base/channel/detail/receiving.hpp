#pragma once

// The receive front-end that the one-shot, queue and broadcast receivers share.

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel/detail/wait.hpp"
#include "base/channel/error.hpp"

namespace ovix::base::channel::detail {

/// `try_recv`, `recv`, `recv_for`, `async_recv` and `async_recv_unless` of a receiver `Derived`
/// of values `T`.
/// `Derived` befriends this class and provides:
/// - `receive_state()`: the shared pointer to its channel state (a `StateBase`);
/// - `receive_waits()`: the wait set of the receivers;
/// - `receive_owner()`: the key that its destructor cancels its pending operations by;
/// - `receive_attempt()`: a cheap copyable callable that, with the state's mutex held, takes
///   the next result (`std::optional<RecvResult<T>>`, none while nothing is there). It may
///   refer to the receiver's heap parts only, since a pending operation keeps a copy.
/// and may provide:
/// - `receive_look()`: a cheap copyable callable that, with the state's mutex held, tells
///   without taking anything whether `receive_attempt()` would yield a result now.
template <class Derived, class T>
class Receiving {
 public:
  /// The next result now; `kEmpty` while there is none.
  RecvResult<T> try_recv() {
    Derived& self = derived();
    std::lock_guard lock(self.receive_state()->mutex);
    if (auto result = self.receive_attempt()()) return std::move(*result);
    return fail(ChannelError{ChannelErrc::Empty});
  }

  /// `try_recv` for a loop that takes what is queued before it waits: the next result now,
  /// while fewer than `limit` were taken so in a row (`run` counts them). None, with `run` back
  /// at 0, when nothing is there or the run has reached `limit`: the caller then waits, and
  /// what was posted to its executor meanwhile (an abort, say) gets its turn.
  std::optional<RecvResult<T>> try_recv_in_run(std::uint32_t& run, std::uint32_t limit) {
    if (run >= limit) {
      run = 0;
      return std::nullopt;
    }
    RecvResult<T> item = try_recv();
    if (!item && item.error().code == ChannelErrc::Empty) {
      run = 0;
      return std::nullopt;
    }
    ++run;
    return item;
  }

  /// Blocks the calling thread until a result is there (never `kEmpty`).
  RecvResult<T> recv() { return recv_until(std::nullopt); }

  /// As `recv`, giving up with `kTimedOut` after `timeout`.
  RecvResult<T> recv_for(std::chrono::nanoseconds timeout) {
    return recv_until(Clock::now() + timeout);
  }

  /// Waits asynchronously for the next result. Completion signature `void(RecvResult<T>)`.
  /// At most one receive per receiver may be pending; the receiver must outlive it. A receiver
  /// that can look without taking (`receive_look`) parks at once when nothing is there
  /// (`FirstTry::LookInCaller`); it takes and is cancelled as every other receiver.
  template <class Token = asio::use_awaitable_t<>>
  auto async_recv(Token&& token = Token{}) {
    Derived& self = derived();
    if constexpr (requires(const Derived& d) { d.receive_look(); }) {
      return async_wait<RecvResult<T>>(
          self.receive_state(), self.receive_waits(), self.receive_owner(), self.receive_attempt(),
          std::forward<Token>(token), FirstTry::LookInCaller, self.receive_look());
    } else {
      return async_wait<RecvResult<T>>(self.receive_state(), self.receive_waits(),
                                       self.receive_owner(), self.receive_attempt(),
                                       std::forward<Token>(token));
    }
  }

  /// `async_recv` that gives up with `kCancelled`, taking nothing, once `woken` is set and
  /// `wake` was called after that (or before the receive started): another thread's way to
  /// end a pending receive without sharing the receiving coroutine's executor. `woken` is read
  /// with the channel's mutex held before every try, so a wake that comes before the receive
  /// has started is not lost; it must outlive the receive. The first try is made at once (a
  /// receive that finds nothing parks without a run on the executor); a result it finds is
  /// delivered even if the receive is cancelled before its handler runs.
  template <class Token = asio::use_awaitable_t<>>
  auto async_recv_unless(const std::atomic<bool>& woken, Token&& token = Token{}) {
    Derived& self = derived();
    return async_wait<RecvResult<T>>(
        self.receive_state(), self.receive_waits(), self.receive_owner(),
        [woken = &woken, attempt = self.receive_attempt()]() -> std::optional<RecvResult<T>> {
          if (woken->load(std::memory_order_acquire)) {
            return RecvResult<T>(fail(ChannelError{ChannelErrc::Cancelled}));
          }
          return attempt();
        },
        std::forward<Token>(token), FirstTry::InCaller);
  }

  /// Ends this receiver's pending `async_recv_unless` (set its `woken` first); safe from any
  /// thread. Without a pending receive it does nothing.
  void wake() {
    Derived& self = derived();
    std::lock_guard lock(self.receive_state()->mutex);
    self.receive_waits().cancel_owned_by(self.receive_owner());
  }

 private:
  RecvResult<T> recv_until(std::optional<Clock::time_point> deadline) {
    Derived& self = derived();
    std::unique_lock lock(self.receive_state()->mutex);
    return blocking_wait<RecvResult<T>>(lock, self.receive_waits(), deadline,
                                        self.receive_attempt());
  }

  Derived& derived() { return static_cast<Derived&>(*this); }
};

}  // namespace ovix::base::channel::detail
