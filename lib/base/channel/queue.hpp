#pragma once

// Bounded multi-producer, single-consumer queue. Senders wait when it is full; the receiver
// sees `kClosed` once every sender is gone and the queue is drained. Usable from asio
// coroutines (`co_await rx.async_recv()`) and from plain threads (`rx.recv_for(100ms)`).

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel/detail/item_ring.hpp"
#include "base/channel/detail/receiving.hpp"
#include "base/channel/detail/wait.hpp"
#include "base/channel/error.hpp"

namespace ovix::base::channel {

namespace detail {

template <class T>
struct QueueState final : StateBase {
  explicit QueueState(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}

  ItemRing<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t wake_at = 1;  // items queued before a push wakes the receiver
  bool receiver_open = true;
  WaitSet readers;  // the receiver waiting for an item
  WaitSet writers;  // senders waiting for room

  // With the mutex held.
  std::optional<SendResult> try_push(std::optional<T>& value, bool wake = false) {
    if (!receiver_open) return SendResult(fail(ChannelError{ChannelErrc::Closed}));
    if (items.size() >= capacity) return std::nullopt;
    items.push_back(std::move(*value));
    value.reset();
    if (wake || items.size() >= wake_at) readers.notify_all();
    return SendResult();
  }

  // Whether `try_pop` would yield a result now (an item or the close).
  bool can_pop() const { return !items.empty() || senders == 0 || !receiver_open; }

  std::optional<RecvResult<T>> try_pop() {
    if (!items.empty()) {
      RecvResult<T> result(std::move(items.front()));
      items.pop_front();
      writers.notify_all();
      return result;
    }
    if (senders == 0 || !receiver_open) {
      return RecvResult<T>(fail(ChannelError{ChannelErrc::Closed}));
    }
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;

/// The sending side of a queue. Copies share the queue; the queue closes for the receiver when
/// the last copy is gone.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  /// Queues `value` when there is room now; `kFull` or `kClosed` (receiver gone) otherwise.
  /// The value is dropped on failure.
  SendResult try_send(T value) {
    std::lock_guard lock(state_->mutex);
    std::optional<T> slot(std::move(value));
    if (auto result = state_->try_push(slot)) return *result;
    return fail(ChannelError{ChannelErrc::Full});
  }

  /// As `try_send`, waking the receiver however many items its `wake_at` asks for.
  SendResult try_send_waking(T value) {
    std::lock_guard lock(state_->mutex);
    std::optional<T> slot(std::move(value));
    if (auto result = state_->try_push(slot, /*wake=*/true)) return *result;
    return fail(ChannelError{ChannelErrc::Full});
  }

  /// `try_send` of the value held by `value`, which keeps it when the queue is full (to be
  /// sent by a waiting send instead); `kClosed` when the receiver is gone.
  SendResult try_send_or_keep(std::optional<T>& value) {
    std::lock_guard lock(state_->mutex);
    if (auto result = state_->try_push(value)) return *result;
    return SendResult();
  }

  /// Queues `value`, blocking the calling thread while the queue is full.
  SendResult send(T value) { return send_until(std::move(value), std::nullopt); }

  /// As `send`, giving up with `kTimedOut` after `timeout`.
  SendResult send_for(T value, std::chrono::nanoseconds timeout) {
    return send_until(std::move(value), detail::Clock::now() + timeout);
  }

  /// Queues `value`, waiting asynchronously while the queue is full. Completion signature
  /// `void(SendResult)`; cancellation gives `kCancelled` and drops the value.
  template <class Token = asio::use_awaitable_t<>>
  auto async_send(T value, Token&& token = Token{}) {
    auto* state = state_.get();
    return detail::async_wait<SendResult>(
        state_, state_->writers, this,
        [state, slot = std::optional<T>(std::move(value))]() mutable {
          return state->try_push(slot);
        },
        std::forward<Token>(token));
  }

  /// True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  friend class QueueReceiver<T>;
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);

  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  SendResult send_until(T value, std::optional<detail::Clock::time_point> deadline) {
    std::unique_lock lock(state_->mutex);
    std::optional<T> slot(std::move(value));
    return detail::blocking_wait<SendResult>(lock, state_->writers, deadline,
                                             [&] { return state_->try_push(slot); });
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->writers.cancel_owned_by(this);
    if (--state_->senders == 0) state_->readers.notify_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

/// The receiving side of a queue (one per queue): `try_recv`, `recv`, `recv_for` and
/// `async_recv` give the oldest queued item, `kClosed` when the queue is empty and every sender
/// is gone. Destroying it closes the queue: senders see `kClosed`, and its own pending
/// asynchronous receive completes with `kCancelled`.
template <class T>
class QueueReceiver : public detail::Receiving<QueueReceiver<T>, T> {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  /// Closes the queue and releases the items still in it (no one can receive them): a
  /// sender waiting on an item's reply slot sees that slot closed.
  ~QueueReceiver() {
    if (!state_) return;
    detail::ItemRing<T> left;  // destroyed after the lock is released
    std::lock_guard lock(state_->mutex);
    state_->readers.cancel_owned_by(state_.get());
    close_locked();
    left.swap(state_->items);
  }

  /// Refuses further sends; items already queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    close_locked();
  }

  /// A receive waiting for an item is woken only once `count` items are queued (at least 1,
  /// the default), by an item sent with `try_send_waking`, or when the queue closes: for a
  /// receiver that takes its items in batches and need not be woken by each one.
  void wake_at(std::size_t count) {
    std::lock_guard lock(state_->mutex);
    state_->wake_at = count < 1 ? 1 : count;
  }

  /// Takes every item queued now, oldest first, under one lock (none when the queue is empty).
  std::deque<T> drain() {
    std::lock_guard lock(state_->mutex);
    std::deque<T> out = state_->items.take_all();
    if (!out.empty()) state_->writers.notify_all();
    return out;
  }

  /// Number of items queued now.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);

  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  friend class detail::Receiving<QueueReceiver<T>, T>;
  const std::shared_ptr<detail::QueueState<T>>& receive_state() const { return state_; }
  detail::WaitSet& receive_waits() const { return state_->readers; }
  const void* receive_owner() const { return state_.get(); }
  auto receive_attempt() const {
    return [state = state_.get()] { return state->try_pop(); };
  }
  auto receive_look() const {
    return [state = state_.get()] { return state->can_pop(); };
  }

  void close_locked() {
    if (!state_->receiver_open) return;
    state_->receiver_open = false;
    state_->writers.notify_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

/// A new queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace ovix::base::channel
