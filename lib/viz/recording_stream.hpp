#pragma once

// A recording stream: the entity data a program logs, with its timelines, batched and handed to
// a sink. Safe to use from any thread; batches reach the sink in log order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "viz/archetypes.hpp"
#include "viz/error.hpp"
#include "viz/row.hpp"
#include "viz/sink.hpp"

namespace ovix::viz {

/// When pending rows are cut into a batch for the sink.
struct BatchingOptions {
  /// A background flush of pending rows this long after the first of them was logged; zero
  /// flushes only on request or size.
  std::chrono::nanoseconds flush_interval{std::chrono::milliseconds(16)};
  /// Pending bytes (encoded size) that cut a batch at once.
  std::uint64_t flush_bytes = 2 * 1024 * 1024;
  /// Pending rows that cut a batch at once.
  std::uint64_t flush_rows = std::numeric_limits<std::uint64_t>::max();
  /// The most rows one batch holds.
  std::size_t max_rows_per_batch = 8192;
};

class RecordingStream {
 public:
  /// Starts the stream and attaches `sink` (which must outlive nothing: the stream shares it).
  RecordingStream(RecordingInfo info, BatchingOptions batching, std::shared_ptr<Sink> sink);
  /// Hands what is pending to the sink without waiting, then stops the background flush.
  ~RecordingStream();
  RecordingStream(const RecordingStream&) = delete;
  RecordingStream& operator=(const RecordingStream&) = delete;

  const RecordingInfo& info() const noexcept { return info_; }

  /// The timeline values that every later temporal row carries.
  void set_time_sequence(std::string_view timeline, std::int64_t value);
  void set_timestamp_nanos(std::string_view timeline, std::int64_t ns_since_epoch);
  void set_duration_nanos(std::string_view timeline, std::int64_t ns);
  /// Switches the automatic "log_time" timeline (wall clock at logging) off.
  void disable_log_time();

  /// Logs components together at `path`, at the current times.
  VizResult<> log(std::string_view path, std::vector<Component> components);
  /// Logs `components`, then the deferred components (computed only when the row is first
  /// encoded or captured), together at `path`, at the current times.
  VizResult<> log_deferred(std::string_view path, std::vector<Component> components,
                           std::shared_ptr<const DeferredComponents> deferred);
  /// Logs components together at `path` for all times.
  VizResult<> log_static(std::string_view path, std::vector<Component> components);

  template <class... A>
  VizResult<> log_archetypes(std::string_view path, const A&... archetypes) {
    return log(path, components_of(archetypes...));
  }
  template <class... A>
  VizResult<> log_static_archetypes(std::string_view path, const A&... archetypes) {
    return log_static(path, components_of(archetypes...));
  }

  /// Sends layout messages as this recording's layout (after what is pending).
  VizResult<> send_layout(std::vector<LayoutMessage> messages);
  /// Sends the command that makes this stream's store the active and/or default layout.
  VizResult<> send_activation(bool make_active, bool make_default);

  /// Sends the program's word on its data streams to the sink, after the rows handed to it
  /// before (pending rows are not waited for).
  void send_status(DataStatus status);

  /// Hands pending rows to the sink and waits up to `timeout` for the sink to deliver them.
  /// False when that did not complete in time.
  bool flush(std::chrono::nanoseconds timeout);
  /// Hands pending rows to the sink without waiting.
  void flush_pending();
  /// Leaves the rows logged from now on to the next `flush_pending()`: the background flush
  /// does not wait for them. A caller that hands each tick's rows on itself calls it as the tick
  /// begins, so that the background flush's thread sleeps on instead of waking for every tick.
  void defer_to_next_flush();

 private:
  VizResult<> push(std::string_view path, bool is_static, std::vector<Component> components,
                   std::shared_ptr<const DeferredComponents> deferred = nullptr);
  void set_time(std::string_view timeline, TimelineKind kind, std::int64_t value);
  void cut_locked(std::unique_lock<std::mutex>& state_lock);
  void run_flusher();

  RecordingInfo info_;
  BatchingOptions batching_;
  std::shared_ptr<Sink> sink_;

  std::mutex send_mutex_;  // held while a batch travels to the sink, so batches keep log order
  std::mutex mutex_;       // the state below
  std::condition_variable wake_;
  std::vector<TimeValue> times_;
  bool log_time_ = true;
  std::vector<Row> pending_;
  std::vector<std::size_t> pending_sizes_;  // each pending row's encoded size
  std::uint64_t pending_bytes_ = 0;
  std::chrono::steady_clock::time_point first_pending_{};  // when the first pending row came
  bool deferred_ = false;  // the pending rows wait for the next flush_pending()
  bool stopping_ = false;
  std::thread flusher_;
};

/// Nanoseconds since 1970 on the wall clock.
std::int64_t wall_clock_ns();

}  // namespace ovix::viz
