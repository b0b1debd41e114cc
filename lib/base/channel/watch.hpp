#pragma once

// Watch channel: one sender publishes the latest value; receivers read it at any time and can
// wait until it changes. Intermediate values may be skipped; only the latest is kept.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel/detail/wait.hpp"
#include "base/channel/error.hpp"

namespace ovix::base::channel {

namespace detail {

template <class T>
struct WatchState final : StateBase {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  T value;
  std::uint64_t version = 0;
  bool sender_open = true;
  WaitSet changes;

  // Success once `seen` is behind (and then catches it up); `kClosed` when it cannot change
  // any more.
  std::optional<SendResult> try_changed(std::uint64_t& seen) {
    if (seen != version) {
      seen = version;
      return SendResult();
    }
    if (!sender_open) return SendResult(fail(ChannelError{ChannelErrc::Closed}));
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

/// The one sender of a watch channel.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_open = false;
    state_->changes.notify_all();
  }

  /// Replaces the value and wakes every receiver waiting for a change.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->changes.notify_all();
  }

  /// A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

/// A receiver of a watch channel; copies share nothing but the channel.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other)
      : state_(other.state_), seen_(std::make_unique<std::uint64_t>(*other.seen_)) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->changes.cancel_owned_by(seen_.get());
  }

  /// A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
    return state_->value;
  }

  /// True when a value was sent since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return *seen_ != state_->version;
  }

  /// Blocks until a value newer than the seen one exists and marks it seen; `kClosed` when
  /// the sender is gone and nothing newer came.
  SendResult changed() { return changed_until(std::nullopt); }

  /// As `changed`, giving up with `kTimedOut` after `timeout`.
  SendResult changed_for(std::chrono::nanoseconds timeout) {
    return changed_until(detail::Clock::now() + timeout);
  }

  /// Waits asynchronously as `changed`. Completion signature `void(SendResult)`.
  template <class Token = asio::use_awaitable_t<>>
  auto async_changed(Token&& token = Token{}) {
    auto* state = state_.get();
    auto* seen = seen_.get();
    return detail::async_wait<SendResult>(
        state_, state_->changes, seen, [state, seen] { return state->try_changed(*seen); },
        std::forward<Token>(token));
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(std::make_unique<std::uint64_t>()) {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
  }

  SendResult changed_until(std::optional<detail::Clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    return detail::blocking_wait<SendResult>(lock, state_->changes, deadline,
                                             [&] { return state_->try_changed(*seen_); });
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::unique_ptr<std::uint64_t> seen_;  // on the heap: pending waits refer to it
};

/// A new watch channel holding `initial`; its first receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace ovix::base::channel
