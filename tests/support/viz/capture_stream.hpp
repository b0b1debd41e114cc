#pragma once

// A recording stream into a capture sink, for tests of what scenes log: rows in log order.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "viz/capture_sink.hpp"
#include "viz/recording_stream.hpp"

namespace ovix::test::viz {

/// A stream named `name` into `sink` that flushes only on request, without a log-time timeline.
std::unique_ptr<ovix::viz::RecordingStream> unbatched_stream(std::shared_ptr<ovix::viz::Sink> sink,
                                                             std::string name);

struct CaptureStream {
  std::shared_ptr<ovix::viz::CaptureSink> sink = std::make_shared<ovix::viz::CaptureSink>();
  std::unique_ptr<ovix::viz::RecordingStream> stream;

  /// Flushes only on request; no log-time timeline.
  explicit CaptureStream(std::string name = "Ovix test recording");
  /// The rows logged since the last call, in log order.
  std::vector<ovix::viz::Row> take();
};

/// Keeps the batches as logged: deferred components stay uncomputed until encoded.
struct KeptBatches : ovix::viz::Sink {
  std::vector<std::shared_ptr<const ovix::viz::Batch>> batches;
  void attach(const ovix::viz::RecordingInfo&) override {}
  void write_batch(std::shared_ptr<const ovix::viz::Batch> batch) override {
    batches.push_back(std::move(batch));
  }
  void write_layout(std::vector<ovix::viz::LayoutMessage>) override {}
  bool flush(std::chrono::steady_clock::time_point) override { return true; }
};

/// Whether a row kept uncomputed counts and encodes exactly as its computed form.
bool encodes_as_computed(const ovix::viz::Row& row);

/// The row's component of that name, or null.
const ovix::viz::Component* find_component(const ovix::viz::Row& row, std::string_view name);
/// Each row's path, "static " in front of static ones.
std::vector<std::string> row_paths(const std::vector<ovix::viz::Row>& rows);

}  // namespace ovix::test::viz
