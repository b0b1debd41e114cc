#include "sdk/typed/feedback_fields.hpp"

#include <cmath>
#include <string_view>

#include "core/compact/compact.hpp"
#include "core/schema/ids.hpp"

namespace ovix::sdk {
namespace {

constexpr std::uint8_t kLastUpgradePhase = 6;

const ActionParamValue* value_of(const FeedbackEvent& event, std::string_view key,
                                 std::uint16_t schema_id) {
  const auto found = event.values.find(key);
  if (found == event.values.end() || found->second.schema_id != schema_id) return nullptr;
  return &found->second;
}

std::optional<std::string> text_member(const base::json::Object& object, std::string_view key) {
  const base::json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<double> number_member(const base::json::Object& object, std::string_view key) {
  const base::json::Value* v = object.find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double number = v->as_number().as_f64();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

}  // namespace

std::optional<std::uint8_t> feedback_state(const FeedbackEvent& event) {
  const ActionParamValue* v = value_of(event, "state", core::schema_id_of<std::uint8_t>);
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
  DiagMetricEntry out;
  if (!entry.is_object()) return out;
  const base::json::Object& o = entry.as_object();
  out.label = text_member(o, "label");
  out.finger = text_member(o, "finger");
  out.finger_b = text_member(o, "finger_b");
  out.value = number_member(o, "value");
  out.min = number_member(o, "min");
  out.max = number_member(o, "max");
  out.error = number_member(o, "error");
  out.unit = text_member(o, "unit");
  out.hint = text_member(o, "hint");
  return out;
}

}  // namespace ovix::sdk
