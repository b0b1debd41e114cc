#pragma once

// Readers of an executor progress event's fields and of one calibration diagnostic metric,
// for the command line that renders executor progress.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace ovix::sdk
