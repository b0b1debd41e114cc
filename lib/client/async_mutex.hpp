#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/channel/queue.hpp"

namespace ovix::client {

/// A mutex that tasks wait for without blocking their thread. Not recursive. Built on a
/// one-place queue: holding the lock is holding the one item.
class AsyncMutex {
 public:
  AsyncMutex() : AsyncMutex(base::channel::make_queue<char>(1)) {}

  /// Waits until the lock is free and takes it.
  asio::awaitable<void> lock() { (void)co_await tx_.async_send(0, asio::use_awaitable); }
  /// Waits until the lock is free and takes it (true), or gives up at `until` (false). A
  /// deadline other than `time_point::max()` looks every 2 ms: it serves cleanups, which must
  /// not wait longer than they may, and may lose the lock to a task queued in `lock`.
  asio::awaitable<bool> lock_until(std::chrono::steady_clock::time_point until) {
    if (until == std::chrono::steady_clock::time_point::max()) {
      co_await lock();
      co_return true;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!try_lock()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) co_return false;
      timer.expires_after(
          std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(2), until - now));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  }
  /// Takes the lock when it is free; false when someone holds it.
  bool try_lock() { return tx_.try_send(0).has_value(); }
  void unlock() { (void)rx_.try_recv(); }

 private:
  explicit AsyncMutex(
      std::pair<base::channel::QueueSender<char>, base::channel::QueueReceiver<char>> q)
      : tx_(std::move(q.first)), rx_(std::move(q.second)) {}
  base::channel::QueueSender<char> tx_;
  base::channel::QueueReceiver<char> rx_;
};

/// Unlocks an `AsyncMutex` when it goes out of scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  ~AsyncLockGuard() {
    if (m_) m_->unlock();
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex* m_;
};

}  // namespace ovix::client
