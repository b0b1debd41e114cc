#pragma once

// A periodic tick for the recording's tasks, delivered as items of a queue, so that a task can
// wait for a tick in one flat group with its channels (a group of channel operations takes an
// item only from the operation that wins; nested `a || b || c` can take one and drop it). The
// first tick is due at once; a tick still untaken when the next is due is skipped. A seam:
// tests push their own ticks.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "base/channel/queue.hpp"

namespace ovix::recording {

class Ticker {
 public:
  virtual ~Ticker() = default;
  /// The queue the ticks arrive on (one receiver: the task's).
  virtual base::channel::QueueReceiver<int>& ticks() = 0;
  /// Takes a tick that is due, without waiting.
  bool try_tick() { return static_cast<bool>(ticks().try_recv()); }
};

/// Ticks every `period` on `executor`'s steady clock, from a timer task of its own that ends
/// with the ticker.
std::unique_ptr<Ticker> steady_ticker(const asio::any_io_executor& executor,
                                      std::chrono::nanoseconds period);

}  // namespace ovix::recording
