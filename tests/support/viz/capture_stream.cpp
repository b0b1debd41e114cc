#include "support/viz/capture_stream.hpp"

namespace ovix::test::viz {

namespace v = ovix::viz;

CaptureStream::CaptureStream(std::string name) {
  v::BatchingOptions b;
  b.flush_interval = std::chrono::nanoseconds(0);
  stream = std::make_unique<v::RecordingStream>(
      v::RecordingInfo{"ovix_viz", "rec", std::move(name), 0, v::StoreKind::Recording}, b, sink);
  stream->disable_log_time();
}

std::vector<v::Row> CaptureStream::take() {
  stream->flush_pending();
  std::vector<v::Row> rows;
  for (auto& m : sink->take_messages()) {
    for (auto& r : m.rows) rows.push_back(std::move(r));
  }
  return rows;
}

const v::Component* find_component(const v::Row& row, std::string_view name) {
  for (const auto& c : row.components) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> row_paths(const std::vector<v::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back((r.is_static ? "static " : "") + r.path);
  return out;
}

}  // namespace ovix::test::viz
