#pragma once

// Readers of an executor progress event's fields and of one calibration diagnostic metric,
// for the command line that renders executor progress.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk {

/// The phase number (0 to 6) of the u8 value "state"; none when it is missing, of another
/// type, empty or above 6.
std::optional<std::uint8_t> feedback_state(const FeedbackEvent& event);

/// The text value "message"; none when it is missing, of another type or not decodable.
std::optional<std::string> feedback_message(const FeedbackEvent& event);

/// One calibration diagnostic metric. Each member is set when the object has the key with a
/// value of its kind (a text, or a finite number).
struct DiagMetricEntry {
  std::optional<std::string> label;
  std::optional<std::string> finger;
  std::optional<std::string> finger_b;
  std::optional<double> value;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> error;
  std::optional<std::string> unit;
  std::optional<std::string> hint;
  friend bool operator==(const DiagMetricEntry&, const DiagMetricEntry&) = default;
};

/// The metric of one JSON value; a value that is not an object gives every member absent.
DiagMetricEntry diag_metric_entry(const base::json::Value& entry);

/// The metrics of a "diag_metrics_json" text, one per array element. A text that is no JSON
/// array gives none and the warning "Failed to parse calibrate diagnostic metrics".
std::vector<DiagMetricEntry> parse_diag_metrics(std::string_view text);

/// What the command line reads out of a "calibrate" progress event.
struct CalibrateProgressView {
  std::vector<DiagMetricEntry> diag_metrics;
  std::optional<std::uint32_t> step_index;
  std::optional<std::uint32_t> step_total;
  std::optional<std::string> step_name;
  std::optional<std::string> state;
  /// In [0, 1]: "done" 1; "collecting" collect_elapsed / collect_target; "waiting_stable"
  /// hold_elapsed / hold_target (a missing target counts as 1, a missing elapsed as 0, a target
  /// of at most 0 gives 0); any other state, or none, 0.
  float progress = 0;
  std::optional<float> hold_elapsed;
  std::optional<float> hold_target;
  std::optional<float> collect_elapsed;
  std::optional<float> collect_target;
  std::optional<std::uint32_t> frames_collected;
  std::optional<bool> variance_ok;
  std::optional<bool> constraints_ok;
  std::optional<float> variance;
  std::optional<float> variance_target;

  static CalibrateProgressView from_event(const FeedbackEvent& event);
};

}  // namespace ovix::sdk
