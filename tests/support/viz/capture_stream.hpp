#pragma once

// A recording stream into a capture sink, for tests of what scenes log: rows in log order.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "viz/capture_sink.hpp"
#include "viz/recording_stream.hpp"

namespace ovix::test::viz {

struct CaptureStream {
  std::shared_ptr<ovix::viz::CaptureSink> sink = std::make_shared<ovix::viz::CaptureSink>();
  std::unique_ptr<ovix::viz::RecordingStream> stream;

  /// Flushes only on request; no log-time timeline.
  explicit CaptureStream(std::string name = "Ovix test recording");
  /// The rows logged since the last call, in log order.
  std::vector<ovix::viz::Row> take();
};

/// The row's component of that name, or null.
const ovix::viz::Component* find_component(const ovix::viz::Row& row, std::string_view name);
/// Each row's path, "static " in front of static ones.
std::vector<std::string> row_paths(const std::vector<ovix::viz::Row>& rows);

}  // namespace ovix::test::viz
