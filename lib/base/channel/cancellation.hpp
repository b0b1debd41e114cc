#pragma once

// Cancellation tokens: a shared flag that is set once and can be waited for, from threads
// and from asio coroutines. Child tokens are cancelled with their parent, never the other way.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel/detail/wait.hpp"
#include "base/channel/error.hpp"

namespace ovix::base::channel {

namespace detail {

struct CancellationState final : StateBase {
  bool cancelled = false;
  WaitSet waiters;
  std::vector<std::weak_ptr<CancellationState>> children;

  std::optional<SendResult> try_cancelled() const {
    if (cancelled) return SendResult();
    return std::nullopt;
  }
};

}  // namespace detail

/// A cancellation token; copies share one flag.
class CancellationToken {
 public:
  CancellationToken();

  /// Sets the flag (once; later calls do nothing), wakes every waiter and cancels every
  /// child token.
  void cancel() const;

  bool is_cancelled() const;

  /// A token that is cancelled when this one is (at once if it already is); cancelling the
  /// child leaves this one alone.
  CancellationToken child_token() const;

  /// Blocks until the token is cancelled.
  void wait() const;

  /// Blocks until the token is cancelled or `timeout` passed; true when cancelled.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  /// Waits asynchronously until the token is cancelled. Completion signature
  /// `void(SendResult)`: success once cancelled, `kCancelled` when the wait itself is
  /// cancelled through asio.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = Token{}) const {
    auto* state = state_.get();
    return detail::async_wait<SendResult>(
        state_, state_->waiters, nullptr, [state] { return state->try_cancelled(); },
        std::forward<Token>(token));
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace ovix::base::channel
