#pragma once

// One-shot channel: carries at most one value from one sender to one receiver (the reply
// slot of a request). A sender dropped without sending closes the channel.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel/detail/receiving.hpp"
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
    if (!sender_open) return RecvResult<T>(fail(ChannelError{ChannelErrc::Closed}));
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
      return fail(ChannelError{ChannelErrc::Closed});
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

/// The receiving side: `try_recv`, `recv`, `recv_for` and `async_recv` give the value once it
/// has arrived, `kClosed` when the sender went away without sending (or the value was taken
/// already). Destroying it tells the sender (`is_closed`) and completes its pending
/// asynchronous receive with `kCancelled`.
template <class T>
class OneshotReceiver : public detail::Receiving<OneshotReceiver<T>, T> {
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

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  friend class detail::Receiving<OneshotReceiver<T>, T>;
  const std::shared_ptr<detail::OneshotState<T>>& receive_state() const { return state_; }
  detail::WaitSet& receive_waits() const { return state_->readers; }
  const void* receive_owner() const { return state_.get(); }
  auto receive_attempt() const {
    return [state = state_.get()] { return state->try_take(); };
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
