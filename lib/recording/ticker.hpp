#pragma once

// A periodic tick for the recording's tasks: the first tick is due at once, missed ticks are
// skipped. A seam: tests drive their own.

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace ovix::recording {

class Ticker {
 public:
  virtual ~Ticker() = default;
  /// Takes a tick that is due, without waiting.
  virtual bool try_tick() = 0;
  /// Waits for the next tick. Abandoned before it completes, the tick stays due for the next
  /// call.
  virtual asio::awaitable<void> tick() = 0;
};

/// Ticks every `period` on `executor`'s steady clock.
std::unique_ptr<Ticker> steady_ticker(const asio::any_io_executor& executor,
                                      std::chrono::nanoseconds period);

}  // namespace ovix::recording
