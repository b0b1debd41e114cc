/*
 * Gathers logged rows in a shared buffer and passes them to the sink in batches. Every row goes
 * through `push`, which stamps it with the current timeline values and flushes at once when a size
 * limit is reached; otherwise it waits for the background thread, an explicit flush or the
 * destructor. `mutex_` guards the buffer and is held briefly, while `send_mutex_` is held across
 * the sink's write calls. Where both are needed, `send_mutex_` is taken first.
 */
#include "viz/recording_stream.hpp"

#include <pthread.h>

#include <algorithm>

#include "base/thread_name.hpp"
#include "viz/wire.hpp"

namespace ovix::viz {

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RecordingStream::RecordingStream(RecordingInfo info, BatchingOptions batching,
                                 std::shared_ptr<Sink> sink)
    : info_(std::move(info)), batching_(batching), sink_(std::move(sink)) {
  // With zero, the splitting loop in `flush_pending` would advance by nothing and never end.
  if (batching_.max_rows_per_batch == 0) batching_.max_rows_per_batch = 1;
  // Attached before the flusher starts, so the sink knows the stream's identity before a batch can
  // arrive.
  sink_->attach(info_);
  if (batching_.flush_interval.count() > 0) {
    flusher_ = std::thread([this] { run_flusher(); });
  }
}

RecordingStream::~RecordingStream() {
  {
    // Set under the mutex, so the flusher cannot miss it between testing `stopping_` and starting
    // to wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  // The flusher leaves its loop without a last flush, so rows still pending go out here, after the
  // join.
  flush_pending();
}

void RecordingStream::run_flusher() {
  base::name_this_thread("ovix-viz-batch");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty() || deferred_) {
      // Nothing to wait for: a row logged that is left to this flush wakes the thread.
      wake_.wait(lock);
      continue;
    }
    const auto due = first_pending_ + batching_.flush_interval;
    if (std::chrono::steady_clock::now() < due) {
      // Woken earlier, the loop looks again: the rows may be gone, or newer ones pending.
      wake_.wait_until(lock, due);
      continue;
    }
    // `flush_pending` locks `send_mutex_` and then `mutex_`; calling it with `mutex_` still held
    // would deadlock.
    lock.unlock();
    flush_pending();
    lock.lock();
  }
}

void RecordingStream::defer_to_next_flush() {
  std::lock_guard lock(mutex_);
  // One flag covers the whole buffer, so rows already pending are held back from the flusher too.
  // The size limits in `push` still cut a batch.
  deferred_ = true;
}

void RecordingStream::set_time(std::string_view timeline, TimelineKind kind, std::int64_t value) {
  std::lock_guard lock(mutex_);
  // A known timeline is updated in place, so rows list timelines in the order they were first set.
  for (auto& t : times_) {
    if (t.timeline == timeline) {
      t.kind = kind;
      t.value = value;
      return;
    }
  }
  times_.push_back(TimeValue{std::string(timeline), kind, value});
}

void RecordingStream::set_time_sequence(std::string_view timeline, std::int64_t value) {
  set_time(timeline, TimelineKind::Sequence, value);
}
void RecordingStream::set_timestamp_nanos(std::string_view timeline, std::int64_t ns) {
  set_time(timeline, TimelineKind::Timestamp, ns);
}
void RecordingStream::set_duration_nanos(std::string_view timeline, std::int64_t ns) {
  set_time(timeline, TimelineKind::Duration, ns);
}

void RecordingStream::disable_log_time() {
  std::lock_guard lock(mutex_);
  log_time_ = false;
}

VizResult<> RecordingStream::log(std::string_view path, std::vector<Component> components) {
  return push(path, false, std::move(components));
}

VizResult<> RecordingStream::log_deferred(std::string_view path, std::vector<Component> components,
                                          std::shared_ptr<const DeferredComponents> deferred) {
  return push(path, false, std::move(components), std::move(deferred));
}

VizResult<> RecordingStream::log_static(std::string_view path, std::vector<Component> components) {
  return push(path, true, std::move(components));
}

VizResult<> RecordingStream::push(std::string_view path, bool is_static,
                                  std::vector<Component> components,
                                  std::shared_ptr<const DeferredComponents> deferred) {
  if (path.empty()) return fail(VizError{"entity path is empty"});
  // Looks at the deferred shape, not the values, so that logging does not trigger their
  // computation.
  if (components.empty() && (!deferred || deferred->shape().empty()))
    return fail(VizError{"nothing to log at " + std::string(path)});
  Row row;
  row.path = std::string(path);
  row.is_static = is_static;
  row.components = std::move(components);
  row.deferred = std::move(deferred);
  bool cut = false;
  bool wake_flusher = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail(VizError{"recording stream is closed"});
    if (pending_.empty()) {
      first_pending_ = std::chrono::steady_clock::now();
      // Only the first row of an empty buffer needs to wake the flusher; later rows fall under the
      // deadline that row set.
      wake_flusher = !deferred_ && batching_.flush_interval.count() > 0;
    }
    if (!is_static) {
      // Room for the automatic time too, so that adding it does not move the others.
      row.times.reserve(times_.size() + (log_time_ ? 1 : 0));
      row.times.assign(times_.begin(), times_.end());
      if (log_time_) row.times.push_back({"log_time", TimelineKind::Timestamp, wall_clock_ns()});
    }
    // Measured once the times are attached, so they count, and before the row is moved away.
    const std::size_t bytes = wire::row_size(row);
    pending_bytes_ += bytes;
    pending_sizes_.push_back(bytes);
    pending_.push_back(std::move(row));
    cut = pending_bytes_ >= batching_.flush_bytes || pending_.size() >= batching_.flush_rows ||
          pending_.size() >= batching_.max_rows_per_batch;
  }
  if (cut) {
    flush_pending();
  } else if (wake_flusher) {
    wake_.notify_one();
  }
  return {};
}

void RecordingStream::flush_pending() {
  // Taken before the swap: otherwise two flushing threads could take rows in one order and reach
  // the sink in the other.
  std::lock_guard send(send_mutex_);
  std::vector<Row> rows;
  std::vector<std::size_t> sizes;
  {
    std::lock_guard lock(mutex_);
    // Cleared even when nothing is pending, so a tick without rows does not hold back later ones.
    deferred_ = false;
    if (pending_.empty()) return;  // the pending rows keep their room
    rows.swap(pending_);
    sizes.swap(pending_sizes_);
    // The next flush likely cuts as many rows: room for them now, not by doubling as they come.
    pending_.reserve(rows.size());
    pending_sizes_.reserve(sizes.size());
    pending_bytes_ = 0;
  }
  if (rows.size() <= batching_.max_rows_per_batch) {
    auto batch = std::make_shared<Batch>();
    batch->rows = std::move(rows);
    batch->sizes = std::move(sizes);
    sink_->write_batch(std::move(batch));
    return;
  }
  // Other threads may log between a cut and its flush. With a limit of 8, 20 rows go out as 8, 8
  // and 4.
  for (std::size_t first = 0; first < rows.size(); first += batching_.max_rows_per_batch) {
    const std::size_t last = std::min(rows.size(), first + batching_.max_rows_per_batch);
    auto batch = std::make_shared<Batch>();
    batch->rows.assign(std::make_move_iterator(rows.begin() + first),
                       std::make_move_iterator(rows.begin() + last));
    batch->sizes.assign(sizes.begin() + static_cast<std::ptrdiff_t>(first),
                        sizes.begin() + static_cast<std::ptrdiff_t>(last));
    sink_->write_batch(std::move(batch));
  }
}

VizResult<> RecordingStream::send_layout(std::vector<LayoutMessage> messages) {
  // Called before locking, since it takes `send_mutex_` itself.
  flush_pending();
  std::lock_guard send(send_mutex_);
  sink_->write_layout(std::move(messages));
  return {};
}

VizResult<> RecordingStream::send_activation(bool make_active, bool make_default) {
  LayoutMessage m;
  m.kind = LayoutMessage::Kind::Activate;
  m.store_id = info_.recording_id;
  m.make_active = make_active;
  m.make_default = make_default;
  return send_layout({std::move(m)});
}

void RecordingStream::send_status(DataStatus status) {
  std::lock_guard send(send_mutex_);
  sink_->write_status(std::move(status));
}

bool RecordingStream::flush(std::chrono::nanoseconds timeout) {
  // Fixed before the hand-over, so time spent there counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  flush_pending();
  return sink_->flush(deadline);
}

}  // namespace ovix::viz
