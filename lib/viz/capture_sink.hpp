#pragma once

// A sink that keeps everything in memory, in log order: the rows of every batch and the messages
// a layout stream produces (its batches as data messages, its activation commands, layouts sent
// through it).

#include <mutex>
#include <vector>

#include "viz/sink.hpp"

namespace ovix::viz {

class CaptureSink final : public Sink {
 public:
  void attach(const RecordingInfo& info) override;
  void write_batch(std::shared_ptr<const Batch> batch) override;
  void write_layout(std::vector<LayoutMessage> messages) override;
  bool flush(std::chrono::steady_clock::time_point deadline) override;
  void write_status(DataStatus status) override;

  /// The identity given by the stream.
  RecordingInfo info() const;
  /// Every row written so far, in log order.
  std::vector<Row> rows() const;
  /// Every message so far, in order (each batch is one data message of the stream's store).
  std::vector<LayoutMessage> messages() const;
  /// The messages so far; the capture is emptied.
  std::vector<LayoutMessage> take_messages();
  /// Every status written so far, in order.
  std::vector<DataStatus> statuses() const;

 private:
  mutable std::mutex mutex_;
  RecordingInfo info_;
  std::vector<LayoutMessage> messages_;
  std::vector<DataStatus> statuses_;
};

}  // namespace ovix::viz
