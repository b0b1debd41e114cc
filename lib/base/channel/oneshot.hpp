#pragma once

// One-shot channel: carries at most one value from one sender to one receiver (the reply
// slot of a request). A sender dropped without sending closes the channel.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel/detail/wait.hpp"
#include "base/channel/error.hpp"

namespace ovix::base::channel {

namespace detail {

template <class T>
struct OneshotState final : StateBase {
  std::optional<T> value;
  bool sender_open = true;
  bool receiver_open = true;
  WaitSet readers;

  std::optional<RecvResult<T>> try_take() {
    if (value) {
      RecvResult<T> result(std::move(*value));
      value.reset();
      sender_open = false;  // a value is delivered once
      return result;
    }
    if (!sender_open) return RecvResult<T>(fail(ChannelError{ChannelErrc::kClosed}));
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

/// The sending side; sends at most once.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->value && state_->sender_open) {
      state_->sender_open = false;
      state_->readers.notify_all();
    }
  }

  /// Hands `value` to the receiver; `kClosed` (value dropped) when the receiver is gone or a
  /// value was sent already.
  SendResult send(T value) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (!s.receiver_open || !s.sender_open || s.value) {
      return fail(ChannelError{ChannelErrc::kClosed});
    }
    s.value.emplace(std::move(value));
    s.readers.notify_all();
    return {};
  }

  /// True once the receiver is gone (nobody waits for the value any more).
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// The receiving side. Destroying it tells the sender (`is_closed`) and completes its pending
/// asynchronous receive with `kCancelled`.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->readers.cancel_owned_by(state_.get());
    state_->receiver_open = false;
  }

  /// The value when it has arrived; `kEmpty` before, `kClosed` when the sender went away
  /// without sending (or the value was taken already).
  RecvResult<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (auto result = state_->try_take()) return std::move(*result);
    return fail(ChannelError{ChannelErrc::kEmpty});
  }

  /// Blocks the calling thread until the value arrives or the sender is gone.
  RecvResult<T> recv() { return recv_until(std::nullopt); }

  /// As `recv`, giving up with `kTimedOut` after `timeout`.
  RecvResult<T> recv_for(std::chrono::nanoseconds timeout) {
    return recv_until(detail::Clock::now() + timeout);
  }

  /// Waits asynchronously for the value. Completion signature `void(RecvResult<T>)`.
  template <class Token = asio::use_awaitable_t<>>
  auto async_recv(Token&& token = Token{}) {
    auto* state = state_.get();
    return detail::async_wait<RecvResult<T>>(
        state_, state_->readers, state, [state] { return state->try_take(); },
        std::forward<Token>(token));
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  RecvResult<T> recv_until(std::optional<detail::Clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    return detail::blocking_wait<RecvResult<T>>(lock, state_->readers, deadline,
                                                [&] { return state_->try_take(); });
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// A new one-shot channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace ovix::base::channel
