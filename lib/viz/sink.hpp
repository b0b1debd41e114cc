#pragma once

// Where a recording stream's data go: the capture sink (in memory, for layouts and tests) or the
// stream server that keeps the history and feeds viewers.

#include <chrono>
#include <memory>
#include <vector>

#include "viz/data_status.hpp"
#include "viz/row.hpp"

namespace ovix::viz {

class Sink {
 public:
  virtual ~Sink() = default;
  /// Called once, before anything else, by the stream the sink serves.
  virtual void attach(const RecordingInfo& info) = 0;
  /// One flushed batch; batches arrive in log order. Must not block long.
  virtual void write_batch(std::shared_ptr<const Batch> batch) = 0;
  /// A layout sent through the stream, its messages in order.
  virtual void write_layout(std::vector<LayoutMessage> messages) = 0;
  /// The program's newest word on its data streams; it replaces the one before. A sink without
  /// viewers has no use for it.
  virtual void write_status(DataStatus status) { (void)status; }
  /// Waits until everything written so far has reached its destination, at most until
  /// `deadline`. False when it did not complete in time (the rest is then discarded).
  virtual bool flush(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace ovix::viz
