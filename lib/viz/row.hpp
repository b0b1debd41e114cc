#pragma once

// What a recording stream hands to its sink: rows in log order, batched, and layout messages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "viz/component.hpp"

namespace ovix::viz {

/// Kinds of timelines. The numbers are the wire codes.
enum class TimelineKind : std::uint8_t { Sequence = 1, Timestamp = 2, Duration = 3 };

/// A row's value on one timeline: a sequence number, nanoseconds since 1970 (timestamp) or
/// nanoseconds (duration).
struct TimeValue {
  std::string timeline;
  TimelineKind kind = TimelineKind::Sequence;
  std::int64_t value = 0;
  friend bool operator==(const TimeValue&, const TimeValue&) = default;
};

/// Components whose values are computed when they are first needed (sent to a viewer or
/// captured), then kept. A row of values that cost more to compute than to hold (a tick's arrow
/// meshes) is so cheap to log and to keep in the history while no viewer reads it. The shape is
/// components with the same names, types, widths, counts and texts as the computed ones (their
/// numbers may differ), shared by every row of that shape: a row's size is known from it.
class DeferredComponents {
 public:
  explicit DeferredComponents(std::shared_ptr<const std::vector<Component>> shape)
      : shape_(std::move(shape)) {}
  virtual ~DeferredComponents() = default;
  DeferredComponents(const DeferredComponents&) = delete;
  DeferredComponents& operator=(const DeferredComponents&) = delete;

  const std::vector<Component>& shape() const noexcept { return *shape_; }
  /// The values, computed on the first call (from any thread, once).
  const std::vector<Component>& components() const {
    std::call_once(once_, [this] { values_ = compute(); });
    return values_;
  }

 protected:
  virtual std::vector<Component> compute() const = 0;

 private:
  std::shared_ptr<const std::vector<Component>> shape_;
  mutable std::once_flag once_;
  mutable std::vector<Component> values_;
};

/// Components logged together at one entity path. A static row has no times and is the
/// entity's value for all times. Deferred components, when present, follow `components`.
struct Row {
  std::string path;
  bool is_static = false;
  std::vector<TimeValue> times;
  std::vector<Component> components;
  std::shared_ptr<const DeferredComponents> deferred;
  friend bool operator==(const Row&, const Row&) = default;
};

/// `row` with its deferred components computed and appended to `components`.
Row materialized(Row row);

/// Rows cut from a stream's pending data at one flush, in log order.
struct Batch {
  std::vector<Row> rows;
  /// The encoded size of each row (as `wire::row_size` gives it) when whoever cut the batch
  /// already knew it; empty otherwise.
  std::vector<std::size_t> sizes;
  /// The encoded size of row `i`: from `sizes`, else counted.
  std::size_t row_bytes(std::size_t i) const;
};

/// Whether a store holds recorded data or a layout.
enum class StoreKind : std::uint8_t { Recording = 1, Layout = 2 };

/// Identity of a recording stream, given to its sink once.
struct RecordingInfo {
  std::string application_id;
  std::string recording_id;
  std::string name;
  std::int64_t start_time_ns = 0;  ///< wall clock at creation, nanoseconds since 1970
  StoreKind kind = StoreKind::Recording;
};

/// A message of a layout: data rows of a layout store, or the command that makes a layout
/// store the active and/or default layout of the recording.
struct LayoutMessage {
  enum class Kind : std::uint8_t { Data = 1, Activate = 2 };
  Kind kind = Kind::Data;
  std::string store_id;
  std::vector<Row> rows;  ///< Data only
  bool make_active = false;
  bool make_default = false;
  friend bool operator==(const LayoutMessage&, const LayoutMessage&) = default;
};

}  // namespace ovix::viz
