#pragma once

// The bounded many-producer, one-consumer queue in front of a log writer thread. Producers never
// wait: a full queue refuses the item. The storage is allocated once, so queueing allocates
// nothing.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel/flush_request.hpp"

namespace ovix::sdk::internal {

template <class T>
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity) : slots_(capacity) {}

  enum class Push { Queued, Full, Closed };

  /// Offers an item without waiting. `Closed` when the senders were closed or there is no
  /// receiver.
  Push try_push(T&& item) noexcept {
    std::unique_lock lock(mutex_);
    if (senders_closed_ || receiver_gone_) return Push::Closed;
    if (size_ == slots_.size()) return Push::Full;
    slots_[(head_ + size_) % slots_.size()] = std::move(item);
    ++size_;
    const bool wake = receiver_waiting_;
    lock.unlock();
    if (wake) ready_.notify_one();
    return Push::Queued;
  }

  /// `try_push` of an item that carries a flush request: what the queue did with it, as
  /// `base::channel::await_flush` takes it.
  base::channel::FlushOffer offer_flush(T&& item) noexcept {
    switch (try_push(std::move(item))) {
      case Push::Queued:
        return base::channel::FlushOffer::Queued;
      case Push::Full:
        return base::channel::FlushOffer::Full;
      case Push::Closed:
        break;
    }
    return base::channel::FlushOffer::Closed;
  }

  /// Moves up to `max` items into `out` without waiting. Returns false once the senders are
  /// closed and everything queued before was taken.
  bool try_pop_some(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    take(out, max);
    return !(senders_closed_ && size_ == 0 && out.empty());
  }

  /// Waits for one item; none once the senders are closed and the queue is empty.
  std::optional<T> pop_wait() {
    std::unique_lock lock(mutex_);
    receiver_waiting_ = true;
    ready_.wait(lock, [&] { return size_ != 0 || senders_closed_; });
    receiver_waiting_ = false;
    if (size_ == 0) return std::nullopt;
    std::optional<T> item(std::move(slots_[head_]));
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return item;
  }

  /// No more items will be offered; the receiver drains what is queued, then sees the end.
  void close_senders() {
    {
      std::lock_guard lock(mutex_);
      senders_closed_ = true;
    }
    ready_.notify_all();
  }

  /// There is no receiver: every later offer is refused as closed.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
  }

 private:
  void take(std::vector<T>& out, std::size_t max) {
    while (size_ != 0 && out.size() < max) {
      out.push_back(std::move(slots_[head_]));
      head_ = (head_ + 1) % slots_.size();
      --size_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool senders_closed_ = false;
  bool receiver_gone_ = false;
  bool receiver_waiting_ = false;
};

}  // namespace ovix::sdk::internal
