/*
 * Turns the loosely typed key/value pairs of a progress event into typed optional fields. The
 * state and message readers go through one lookup that matches key and schema id, while the
 * calibration view uses the event's own typed getters and parses a nested JSON text into metrics.
 * A field that is missing or has the wrong type becomes an absent value, so callers need no error
 * path. The calibration view also derives one progress fraction from its state and the matching
 * pair of times.
 */
#include "sdk/typed/feedback_fields.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/value_members.hpp"
#include "base/log/log.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/ids.hpp"

namespace ovix::sdk {
namespace {

constexpr std::uint8_t kLastUpgradePhase = 6;

// Gives null for a value stored under another schema id, so callers never read bytes of a
// different type. The pointer refers into `event.values` and must not outlive the event or a
// change to that entry.
const ActionParamValue* value_of(const FeedbackEvent& event, std::string_view key,
                                 std::uint16_t schema_id) {
  const auto found = event.values.find(key);
  if (found == event.values.end() || found->second.schema_id != schema_id) return nullptr;
  return &found->second;
}

}  // namespace

std::optional<std::uint8_t> feedback_state(const FeedbackEvent& event) {
  const ActionParamValue* v = value_of(event, "state", core::schema_id_of<std::uint8_t>);
  // The order matters: null is ruled out before `bytes` is touched, and emptiness before
  // `front()`. Bytes after the first are ignored.
  if (v == nullptr || v->bytes.empty() || v->bytes.front() > kLastUpgradePhase) {
    return std::nullopt;
  }
  return v->bytes.front();
}

std::optional<std::string> feedback_message(const FeedbackEvent& event) {
  const ActionParamValue* v = value_of(event, "message", core::schema_id_of<std::string>);
  if (v == nullptr) return std::nullopt;
  auto text = core::compact_decode<std::string>(v->bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

DiagMetricEntry diag_metric_entry(const base::json::Value& entry) {
  using base::json::json_number_member;
  using base::json::json_text_member;
  DiagMetricEntry out;
  out.label = json_text_member(entry, "label");
  out.finger = json_text_member(entry, "finger");
  out.finger_b = json_text_member(entry, "finger_b");
  out.value = json_number_member(entry, "value");
  out.min = json_number_member(entry, "min");
  out.max = json_number_member(entry, "max");
  out.error = json_number_member(entry, "error");
  out.unit = json_text_member(entry, "unit");
  out.hint = json_text_member(entry, "hint");
  return out;
}

std::vector<DiagMetricEntry> parse_diag_metrics(std::string_view text) {
  auto parsed = base::json::parse(text);
  // An empty array passes this check and gives no metrics without a warning.
  if (!parsed || !parsed->is_array()) {
    OVIX_LOG_WARN("ovix_sdk::execute::feedback", "Failed to parse calibrate diagnostic metrics");
    return {};
  }
  std::vector<DiagMetricEntry> out;
  out.reserve(parsed->as_array().size());
  for (const base::json::Value& element : parsed->as_array())
    out.push_back(diag_metric_entry(element));
  return out;
}

CalibrateProgressView CalibrateProgressView::from_event(const FeedbackEvent& event) {
  CalibrateProgressView view;
  if (auto metrics = event.string("diag_metrics_json"))
    view.diag_metrics = parse_diag_metrics(*metrics);
  view.step_index = event.u32("step_index");
  view.step_total = event.u32("step_total");
  view.step_name = event.string("step_name");
  view.state = event.string("state");
  view.hold_elapsed = event.f32("hold_elapsed");
  view.hold_target = event.f32("hold_target");
  view.collect_elapsed = event.f32("collect_elapsed");
  view.collect_target = event.f32("collect_target");
  view.frames_collected = event.u32("frames_collected");
  view.variance_ok = event.boolean("variance_ok");
  view.constraints_ok = event.boolean("constraints_ok");
  view.variance = event.f32("variance");
  view.variance_target = event.f32("variance_target");

  std::optional<float> elapsed;
  std::optional<float> target;
  // An absent state equals none of these texts and leaves progress at its default 0.
  if (view.state == "done") {
    view.progress = 1;
    return view;
  }
  if (view.state == "collecting") {
    elapsed = view.collect_elapsed;
    target = view.collect_target;
  } else if (view.state == "waiting_stable") {
    elapsed = view.hold_elapsed;
    target = view.hold_target;
  } else {
    return view;
  }
  const float t = target.value_or(1.0f);
  // Written as a negation so that a NaN target is refused along with zero and negative ones.
  if (!(t > 0)) return view;
  const float ratio = elapsed.value_or(0.0f) / t;
  // Infinity over infinity, or a NaN elapsed, gives a NaN ratio, which `std::clamp` would pass
  // through. For example, 1.5 of 3 gives 0.5, and 3 of 1 clamps to 1.
  view.progress = std::isnan(ratio) ? 0.0f : std::clamp(ratio, 0.0f, 1.0f);
  return view;
}

}  // namespace ovix::sdk
