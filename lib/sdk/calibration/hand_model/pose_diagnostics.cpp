/*
 * Measures a frame of finger poses against a pose's checks and reports the outcome twice: as flat
 * values on a feedback event and as entries of one JSON array. `add_pose_diagnostics` walks the
 * checks in order and shares one `Diagnostics` collector among them. Ranged quantities go through
 * `range_value`, which derives the error and the hint, while a fingertip distance has an upper
 * limit only and builds its metric directly. The array text grows with each metric and is closed
 * and attached to the event after the last check, if there was a metric at all.
 */
#include "sdk/calibration/hand_model/pose_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/write.hpp"

namespace ovix::sdk {
namespace {

// One entry of the JSON array. The views own nothing, so the texts behind them must stay valid
// until `Diagnostics::add` has written the metric.
struct Metric {
  std::string_view label;
  std::string_view finger;
  // Set only when two fingers are compared; otherwise the key is still written, as null.
  std::optional<std::string_view> finger_b;
  float value = 0;
  // Empty for a quantity without a lower limit; unlike `finger_b`, its key is then left out.
  std::optional<float> min;
  float max = 0;
  // How far `value` lies outside its limits, in `unit`; 0 inside them.
  float error = 0;
  std::string_view unit;
  std::string_view hint;
};

// The members in ascending key order: error, finger, finger_b, hint, label, max, min, unit, value.
void write_metric(base::json::Writer& w, const Metric& m) {
  w.begin_object();
  w.key("error");
  w.number(m.error);
  w.key("finger");
  w.string(m.finger);
  base::json::write_or_null(w, "finger_b", m.finger_b);
  w.key("hint");
  w.string(m.hint);
  w.key("label");
  w.string(m.label);
  w.key("max");
  w.number(m.max);
  if (m.min) {
    w.key("min");
    w.number(*m.min);
  }
  w.key("unit");
  w.string(m.unit);
  w.key("value");
  w.number(m.value);
  w.end_object();
}

// Advice for a value under the minimum and for one over the maximum.
struct Hints {
  std::string_view below;
  std::string_view above;
};

// Error and hint of a value against [min, max].
std::pair<float, std::string_view> error_and_hint(float value, const CheckRange& range,
                                                  const Hints& hints) {
  // Both limits count as inside. With [-35, 40], -38 gives error 3 and the `below` hint, 44 gives
  // error 4 and the `above` hint, and 40 gives 0 with an empty hint.
  if (value < range.min) return {range.min - value, hints.below};
  if (value > range.max) return {value - range.max, hints.above};
  return {0.0f, std::string_view()};
}

// Builds the JSON array piece by piece and writes the limits of ranged values to the event. It
// holds the event by reference, so the event must outlive it. Add the metrics first, then call
// `finish` if `any` is true.
class Diagnostics {
 public:
  explicit Diagnostics(FeedbackEvent& event) : event_(event) {}

  // The "_min", "_max" and "_error" values of `base` (when `with_values`), and the metric.
  void range_value(std::string_view base, float value, const CheckRange& range, const Hints& hints,
                   bool with_values, Metric* metric) {
    const auto [error, hint] = error_and_hint(value, range, hints);
    if (with_values) {
      const std::string name(base);
      event_.with_f32(name + "_min", range.min);
      event_.with_f32(name + "_max", range.max);
      event_.with_f32(name + "_error", error);
    }
    // The caller has filled in label, fingers and unit; the numbers and the hint are completed
    // here before the metric is written.
    if (metric) {
      metric->value = value;
      metric->min = range.min;
      metric->max = range.max;
      metric->error = error;
      metric->hint = hint;
      add(*metric);
    }
  }

  void add(const Metric& m) {
    if (!any_) {
      // The opening bracket waits for the first metric, so a collector that gets none keeps an
      // empty text.
      json_.reserve(128);
      json_ += '[';
    } else {
      json_ += ',';
    }
    any_ = true;
    // Each object is written on its own writer, so that the array's commas are ours.
    base::json::Writer w(json_);
    write_metric(w, m);
  }

  bool any() const { return any_; }
  // Needs at least one earlier `add`, which wrote the opening bracket. The closing one goes on a
  // copy, so `json_` itself stays open.
  std::string finish() { return json_ + "]"; }

 private:
  FeedbackEvent& event_;
  // Decides between bracket and comma in `add`, and whether the event gets the array.
  bool any_ = false;
  std::string json_;
};

// The names of one angle of an orientation check: the event key, the metric label and the hints.
struct AxisNames {
  // `base` is the key of the raw angle and the stem of its limits: "diag_roll" leads to
  // "diag_roll_min", "diag_roll_max" and "diag_roll_error".
  std::string_view base, label;
  Hints hints;
};
using RpyNames = std::array<AxisNames, 3>;  // roll, pitch, yaw

// The order roll, pitch, yaw must match the value and range arrays in `add_rpy`, which are read
// with the same index.
constexpr RpyNames kAbsoluteAxes{{
    {"diag_roll", "Roll", {"rotate to increase roll", "rotate to decrease roll"}},
    {"diag_pitch", "Pitch", {"rotate to increase pitch", "rotate to decrease pitch"}},
    {"diag_yaw", "Yaw", {"rotate to increase yaw", "rotate to decrease yaw"}},
}};
// Separate keys keep relative angles apart from absolute ones when one pose has both kinds of
// check.
constexpr RpyNames kRelativeAxes{{
    {"diag_rel_roll", "Relative roll", {"increase relative roll", "decrease relative roll"}},
    {"diag_rel_pitch", "Relative pitch", {"increase relative pitch", "decrease relative pitch"}},
    {"diag_rel_yaw", "Relative yaw", {"increase relative yaw", "decrease relative yaw"}},
}};

// The three angles of one finger (or of `finger_b` relative to `finger`) against their ranges:
// with `with_values` the angles go to the event first, then each ranged angle's values and
// metric (degrees).
void add_rpy(Diagnostics& diag, FeedbackEvent& event, const RpyNames& names, const Rpy& angles,
             const RpyRanges& ranges, std::string_view finger,
             std::optional<std::string_view> finger_b, bool with_values) {
  const std::array<float, 3> values{angles.roll, angles.pitch, angles.yaw};
  // Pointers to optionals: the first dereference reaches the optional, the second its range.
  const std::array<const std::optional<CheckRange>*, 3> axis_ranges{&ranges.roll, &ranges.pitch,
                                                                    &ranges.yaw};
  if (with_values) {
    // The raw angle is reported even for an axis without a range; such an axis gets no limits and
    // no metric below.
    for (std::size_t i = 0; i < names.size(); ++i)
      event.with_f32(std::string(names[i].base), values[i]);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!*axis_ranges[i]) continue;
    // The zeros and the empty hint are placeholders that `range_value` overwrites.
    Metric m{names[i].label, finger, finger_b, 0, std::nullopt, 0, 0, "deg", {}};
    diag.range_value(names[i].base, values[i], **axis_ranges[i], names[i].hints, with_values, &m);
  }
}

// The roll, pitch and yaw of each finger the check names against its (mirrored) ranges; the
// first finger's angles are also written to the event.
void add_orientation(Diagnostics& diag, FeedbackEvent& event, const PoseCheck& check,
                     const core::EmfPoseArray& frame, bool mirror) {
  const std::size_t len = frame.poses.size();
  const RpyRanges ranges = mirror_rpy_ranges(check.roll, check.pitch, check.yaw, mirror);
  bool first = true;
  for (std::uint8_t f : check.fingers()) {
    // Taken before the bounds test, so a missing first finger uses up the flat values. For fingers
    // {4, 1} on a two-pose frame, finger 1 yields metrics but no "diag_roll".
    const bool with_values = first;
    first = false;
    if (f >= len) continue;
    add_rpy(diag, event, kAbsoluteAxes, finger_rpy(frame.poses[f]), ranges, finger_name(f),
            std::nullopt, with_values);
  }
}

// The roll, pitch and yaw of finger `b` relative to finger `a` against the (mirrored) ranges.
void add_relative_orientation(Diagnostics& diag, FeedbackEvent& event, const PoseCheck& check,
                              const core::EmfPoseArray& frame, bool mirror) {
  const std::size_t len = frame.poses.size();
  if (check.a >= len || check.b >= len) return;
  const RpyRanges ranges = mirror_rpy_ranges(check.roll, check.pitch, check.yaw, mirror);
  add_rpy(diag, event, kRelativeAxes, relative_rpy(frame.poses[check.a], frame.poses[check.b]),
          ranges, finger_name(check.a), finger_name(check.b), true);
}

}  // namespace

// Returns the event it was given, so calls can be chained. Metrics keep the order of the checks.
FeedbackEvent& add_pose_diagnostics(FeedbackEvent& event, std::span<const PoseCheck> checks,
                                    const core::EmfPoseArray& frame, bool mirror) {
  Diagnostics diag(event);
  const std::size_t len = frame.poses.size();
  for (const PoseCheck& check : checks) {
    switch (check.kind) {
      case PoseCheckKind::FingertipDistance: {
        // Leaves the switch, not the loop: the next check is still measured.
        if (check.a >= len || check.b >= len) break;
        const float d = fingertip_distance(frame.poses[check.a], frame.poses[check.b]);
        // Only the upper limit counts: 0.08 against 0.05 gives 0.03, and 0.03 gives 0.
        const float error = std::max(d - check.range.max, 0.0f);
        event.with_f32("diag_dist", d)
            .with_f32("diag_dist_max", check.range.max)
            .with_f32("diag_dist_error", error);
        // The hint is set even when the distance is within its limit.
        diag.add(Metric{"Fingertip distance", finger_name(check.a), finger_name(check.b), d,
                        std::nullopt, check.range.max, error, "m",
                        "move the two fingertips closer"});
        break;
      }
      case PoseCheckKind::OrientationRpy:
        add_orientation(diag, event, check, frame, mirror);
        break;
      case PoseCheckKind::RelativeOrientationRpy:
        add_relative_orientation(diag, event, check, frame, mirror);
        break;
      case PoseCheckKind::FingerAxisAngle: {
        if (check.a >= len || check.b >= len) break;
        const float angle = finger_axis_angle(frame.poses[check.a], frame.poses[check.b]);
        event.with_f32("diag_axis_angle", angle);
        Metric m{"Finger axis angle",
                 finger_name(check.a),
                 finger_name(check.b),
                 0,
                 std::nullopt,
                 0,
                 0,
                 "deg",
                 {}};
        diag.range_value("diag_axis_angle", angle, check.range,
                         {"open the angle", "reduce the angle"}, true, &m);
        break;
      }
      case PoseCheckKind::PositionRange: {
        // The axis bound protects both the label table and the position lookup.
        if (check.a >= len || check.axis > 2) break;
        static constexpr std::string_view kLabels[] = {"Position X", "Position Y", "Position Z"};
        const float value = frame.poses[check.a].pose.position[check.axis];
        event.with_f32("diag_position_val", value);
        Metric m{kLabels[check.axis],
                 finger_name(check.a),
                 std::nullopt,
                 0,
                 std::nullopt,
                 0,
                 0,
                 "m",
                 {}};
        diag.range_value("diag_position_val", value, check.range,
                         {"increase position", "decrease position"}, true, &m);
        break;
      }
    }
  }
  if (diag.any()) event.with_string("diag_metrics_json", diag.finish());
  return event;
}

}  // namespace ovix::sdk
