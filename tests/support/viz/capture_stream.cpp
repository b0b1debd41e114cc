/*
 * Captures what a recording stream logs and hands it back as rows that tests can inspect. A stream
 * writes into a sink shared with the test; taking rows flushes the stream first, then drains the
 * sink. The remaining helpers examine rows already taken.
 */
#include "support/viz/capture_stream.hpp"

#include "viz/row.hpp"
#include "viz/wire.hpp"

namespace ovix::test::viz {

namespace v = ovix::viz;

std::unique_ptr<v::RecordingStream> unbatched_stream(std::shared_ptr<v::Sink> sink,
                                                     std::string name) {
  v::BatchingOptions b;
  b.flush_interval = std::chrono::nanoseconds(0);
  auto stream = std::make_unique<v::RecordingStream>(
      v::RecordingInfo{"ovix_viz", "rec", std::move(name), 0, v::StoreKind::Recording}, b,
      std::move(sink));
  stream->disable_log_time();
  return stream;
}

// `sink` is declared before `stream`, so it already exists when it is passed here.
CaptureStream::CaptureStream(std::string name) : stream(unbatched_stream(sink, std::move(name))) {}

std::vector<v::Row> CaptureStream::take() {
  // Without this flush, rows still pending in the stream would be missing from the result.
  stream->flush_pending();
  std::vector<v::Row> rows;
  for (auto& m : sink->take_messages()) {
    for (auto& r : m.rows) rows.push_back(std::move(r));
  }
  return rows;
}

bool encodes_as_computed(const v::Row& row) {
  const v::Row whole = v::materialized(row);
  // The encoder takes a batch of row pointers, so each row goes in as a batch of one.
  const v::Row* kept[] = {&row};
  const v::Row* computed[] = {&whole};
  return v::wire::row_size(row) == v::wire::row_size(whole) &&
         v::wire::encode_batch(kept) == v::wire::encode_batch(computed);
}

// The pointer refers into `row` and is valid only while its components stay in place.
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
