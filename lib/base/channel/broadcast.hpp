#pragma once

// Broadcast channel: every receiver sees every message sent after it subscribed. The channel
// keeps the last `capacity` messages; a receiver that falls further behind is told how many
// it lost (`kLagged`, `missed`) and then gets the oldest message still kept. Senders never
// wait. Messages are copied to each receiver, so `T` should be cheap to copy (a shared
// pointer to immutable bytes, a small record). A receiver may instead relay: its messages are
// then handed to a function of its own on the thread that sends them, with no wait and no
// thread woken for them.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel/detail/receiving.hpp"
#include "base/channel/detail/wait.hpp"
#include "base/channel/error.hpp"

namespace ovix::base::channel {

namespace detail {

template <class T>
struct BroadcastState final : StateBase {
  struct Slot {
    std::optional<T> value;
    std::uint64_t position = 0;
    std::size_t unread = 0;  // receivers that may still read this slot
  };

  // A receiver's place in the channel; a relaying receiver's hand-on too.
  struct Cursor {
    std::uint64_t next = 0;
    std::function<void(RecvResult<T>)> hand_on;  // set once, by `relay`
    bool ended = false;                          // the close was handed on (`relay_mutex`)
  };

  explicit BroadcastState(std::size_t cap) : ring(cap < 1 ? 1 : cap) {}

  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // position of the next message sent
  std::size_t senders = 1;
  std::size_t receivers = 0;  // relaying ones included: they take their slots like the others
  WaitSet readers;
  // One hand-on at a time, in the channel's order. Taken before `mutex`; `relays` changes
  // under both, so either one is enough to read it.
  std::mutex relay_mutex;
  std::vector<Cursor*> relays;

  // Hands every relaying receiver what it has not been given yet, in order, with `relay_mutex`
  // held and `mutex` free. Whichever thread runs it takes what every other one sent before.
  void run_relays() {
    std::lock_guard relaying(relay_mutex);
    for (Cursor* cursor : relays) {
      while (!cursor->ended) {
        std::optional<RecvResult<T>> item;
        {
          std::lock_guard lock(mutex);
          item = try_take(cursor->next);
        }
        if (!item) break;
        cursor->ended = !*item && item->error().code == ChannelErrc::Closed;
        cursor->hand_on(std::move(*item));
      }
    }
  }

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
  Slot& slot(std::uint64_t position) { return ring[position % ring.size()]; }

  // Adds (`delta` = +1) or removes (-1) one receiver's claim on the kept messages from
  // `next` on.
  void adjust_unread(std::uint64_t next, int delta) {
    for (std::uint64_t p = std::max(next, oldest()); p < tail; ++p) {
      Slot& s = slot(p);
      if (s.position != p || !s.value) continue;
      if (delta > 0) {
        ++s.unread;
      } else if (--s.unread == 0) {
        s.value.reset();
      }
    }
  }

  // Whether `try_take(next)` would yield a result now (a message, a lag or the close).
  bool can_take(std::uint64_t next) const { return next < tail || senders == 0; }

  std::optional<RecvResult<T>> try_take(std::uint64_t& next) {
    if (next < tail) {
      const std::uint64_t first = oldest();
      if (next < first) {
        const std::uint64_t missed = first - next;
        next = first;
        return RecvResult<T>(fail(ChannelError{ChannelErrc::Lagged, missed}));
      }
      Slot& s = slot(next);
      ++next;
      if (--s.unread == 0) {
        RecvResult<T> result(std::move(*s.value));
        s.value.reset();
        return result;
      }
      return RecvResult<T>(*s.value);
    }
    if (senders == 0) return RecvResult<T>(fail(ChannelError{ChannelErrc::Closed}));
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;
template <class T>
class WeakBroadcastSender;

/// The sending side. Copies share the channel; receivers see `kClosed` once the last copy is
/// gone and they have taken every kept message.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    bool relay = false;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->readers.notify_all();
        relay = !state_->relays.empty();
      }
    }
    if (relay) state_->run_relays();  // their close
  }

  /// Sends `value` to every current receiver and answers how many there are; with no
  /// receiver the value is dropped and the result is `kClosed`. Never waits, but hands the
  /// value on to the relaying receivers before it returns.
  Result<std::size_t, ChannelError> send(T value) {
    std::size_t receivers = 0;
    bool relay = false;
    {
      detail::Wakeups wakeups;    // sent after the unlock (declared first, destroyed last)
      std::optional<T> replaced;  // the overwritten oldest message, freed after the unlock too
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (s.receivers == 0) return fail(ChannelError{ChannelErrc::Closed});
      auto& slot = s.slot(s.tail);
      replaced.swap(slot.value);
      slot.value.emplace(std::move(value));
      slot.position = s.tail;
      slot.unread = s.receivers;
      ++s.tail;
      s.readers.notify_all_later(wakeups);
      receivers = s.receivers;
      relay = !s.relays.empty();
    }
    if (relay) state_->run_relays();
    return receivers;
  }

  /// A new receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  /// Number of receivers now.
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  /// A handle that does not keep the channel open (see `WeakBroadcastSender::upgrade`).
  WeakBroadcastSender<T> downgrade() const { return WeakBroadcastSender<T>(state_); }

 private:
  friend class WeakBroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t);

  // Takes over one sender count already added by the caller.
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

/// A sender handle that does not count as a sender: it can be turned into a sender while at
/// least one sender still exists, and fails for good once the last one is gone.
template <class T>
class WeakBroadcastSender {
 public:
  WeakBroadcastSender() = default;

  /// A sender, or none when every sender is gone.
  std::optional<BroadcastSender<T>> upgrade() const {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mutex);
    if (state->senders == 0) return std::nullopt;
    ++state->senders;
    return BroadcastSender<T>(std::move(state));
  }

 private:
  friend class BroadcastSender<T>;
  explicit WeakBroadcastSender(std::weak_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  std::weak_ptr<detail::BroadcastState<T>> state_;
};

/// One receiver. `try_recv`, `recv`, `recv_for` and `async_recv` give the next message;
/// `kLagged` (with `missed`) when messages were lost, after which the next call gives the
/// oldest kept one; `kClosed` when every sender is gone and nothing is left. A copy starts at
/// the same place and then moves on by itself. Destroying a receiver completes its pending
/// asynchronous receive with `kCancelled`.
template <class T>
class BroadcastReceiver : public detail::Receiving<BroadcastReceiver<T>, T> {
 public:
  BroadcastReceiver(const BroadcastReceiver& other)
      : state_(other.state_), cursor_(std::make_unique<Cursor>()) {
    std::lock_guard lock(state_->mutex);
    cursor_->next = other.cursor_->next;
    ++state_->receivers;
    state_->adjust_unread(cursor_->next, +1);
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(cursor_, other.cursor_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::unique_lock<std::mutex> relaying;  // waits for a hand-on under way
    if (cursor_->hand_on) relaying = std::unique_lock(state_->relay_mutex);
    std::lock_guard lock(state_->mutex);
    if (cursor_->hand_on) std::erase(state_->relays, cursor_.get());
    state_->readers.cancel_owned_by(cursor_.get());
    state_->adjust_unread(cursor_->next, -1);
    --state_->receivers;
  }

  /// Number of messages this receiver has not taken yet (lost ones included).
  std::uint64_t pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->tail - cursor_->next;
  }

  /// Makes this receiver relay, for good: each result it would receive is handed to
  /// `hand_on` instead, by the thread that sends it, before that send returns. What the channel
  /// holds for it already is handed on here, first. The results come one at a time and in
  /// order, as a receive would give them (a lag as `kLagged`, `kClosed` once, after the last
  /// message, when every sender is gone, and nothing after it), and none once this receiver is
  /// destroyed: the destructor waits for a hand-on under way. `hand_on` runs with the channel's
  /// hand-on lock held: it must not destroy this receiver nor send on this channel, and it
  /// should be short. Receive calls on a relaying receiver are not allowed. Call it once.
  void relay(std::function<void(RecvResult<T>)> hand_on) {
    auto& s = *state_;
    {
      std::lock_guard relaying(s.relay_mutex);
      std::lock_guard lock(s.mutex);
      cursor_->hand_on = std::move(hand_on);
      s.relays.push_back(cursor_.get());
    }
    s.run_relays();
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t);

  // Kept on the heap so that a pending operation's reference, or the channel's reference to
  // a relaying receiver, survives moves of the receiver.
  using Cursor = typename detail::BroadcastState<T>::Cursor;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), cursor_(std::make_unique<Cursor>()) {
    std::lock_guard lock(state_->mutex);
    cursor_->next = state_->tail;
    ++state_->receivers;
  }

  friend class detail::Receiving<BroadcastReceiver<T>, T>;
  const std::shared_ptr<detail::BroadcastState<T>>& receive_state() const { return state_; }
  detail::WaitSet& receive_waits() const { return state_->readers; }
  const void* receive_owner() const { return cursor_.get(); }
  auto receive_attempt() const {
    return [state = state_.get(), cursor = cursor_.get()] { return state->try_take(cursor->next); };
  }
  auto receive_look() const {
    return [state = state_.get(), cursor = cursor_.get()] { return state->can_take(cursor->next); };
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::unique_ptr<Cursor> cursor_;
};

/// A new broadcast channel keeping the last `capacity` messages (at least 1), with its first
/// receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  BroadcastReceiver<T> receiver(state);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace ovix::base::channel
