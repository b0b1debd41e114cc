/*
 * Stores what a stream writes in memory, for reading back later. Batches are turned into data
 * messages and share one list with the layout messages, so the order between the two kinds is
 * kept. One mutex guards all the state, and the readers return copies that later writes don't
 * change.
 */
#include "viz/capture_sink.hpp"

namespace ovix::viz {

void CaptureSink::attach(const RecordingInfo& info) {
  std::lock_guard lock(mutex_);
  info_ = info;
}

void CaptureSink::write_batch(std::shared_ptr<const Batch> batch) {
  // A null or empty batch leaves no trace, not even an empty data message.
  if (!batch || batch->rows.empty()) return;
  std::lock_guard lock(mutex_);
  LayoutMessage m;
  m.kind = LayoutMessage::Kind::Data;
  // The id is taken at the time of writing, so `attach` must come before the first batch.
  m.store_id = info_.recording_id;
  m.rows.reserve(batch->rows.size());
  for (const Row& row : batch->rows) m.rows.push_back(materialized(row));
  messages_.push_back(std::move(m));
}

void CaptureSink::write_layout(std::vector<LayoutMessage> messages) {
  std::lock_guard lock(mutex_);
  for (auto& m : messages) messages_.push_back(std::move(m));
}

// Writes are stored before they return, so nothing is ever pending and the deadline doesn't
// matter.
bool CaptureSink::flush(std::chrono::steady_clock::time_point) { return true; }

void CaptureSink::write_status(DataStatus status) {
  std::lock_guard lock(mutex_);
  statuses_.push_back(std::move(status));
}

std::vector<DataStatus> CaptureSink::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

RecordingInfo CaptureSink::info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

std::vector<Row> CaptureSink::rows() const {
  std::lock_guard lock(mutex_);
  std::vector<Row> out;
  for (const auto& m : messages_) {
    if (m.kind == LayoutMessage::Kind::Data) out.insert(out.end(), m.rows.begin(), m.rows.end());
  }
  return out;
}

std::vector<LayoutMessage> CaptureSink::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// Swapping hands the messages over without copying them; the identity and the statuses stay.
std::vector<LayoutMessage> CaptureSink::take_messages() {
  std::lock_guard lock(mutex_);
  std::vector<LayoutMessage> out;
  out.swap(messages_);
  return out;
}

}  // namespace ovix::viz
