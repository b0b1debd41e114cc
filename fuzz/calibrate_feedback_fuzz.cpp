// The readers of calibration progress under arbitrary bytes: the first byte picks the reader,
// the rest is its input. Diagnostic metrics texts give finite numbers only; a typed value is
// read only by the reader of its own schema id (no coercion); a progress event built from
// arbitrary values gives a progress within 0 to 1 whatever its state and times.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/schema/ids.hpp"
#include "sdk/typed/action.hpp"
#include "sdk/typed/feedback_fields.hpp"

namespace {

using namespace ovix;

void check_finite(const std::optional<double>& v) {
  if (v && !std::isfinite(*v)) std::abort();
}

void check_metrics(std::string_view text) {
  for (const sdk::DiagMetricEntry& m : sdk::parse_diag_metrics(text)) {
    check_finite(m.value);
    check_finite(m.min);
    check_finite(m.max);
    check_finite(m.error);
  }
}

// A typed value: two bytes of schema id, then its payload.
sdk::ActionParamValue value_of(std::span<const std::uint8_t> bytes) {
  sdk::ActionParamValue v;
  if (bytes.size() >= 2) {
    v.schema_id = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    v.bytes.assign(bytes.begin() + 2, bytes.end());
  }
  return v;
}

void check_value(const sdk::ActionParamValue& v) {
  const auto only_own = [&](bool read, std::uint16_t id) {
    if (read && v.schema_id != id) std::abort();
  };
  only_own(v.as_string().has_value(), core::schema_id_of<std::string>);
  only_own(v.as_bool().has_value(), core::schema_id_of<bool>);
  only_own(v.as_f32().has_value(), core::schema_id_of<float>);
  only_own(v.as_f64().has_value(), core::schema_id_of<double>);
  only_own(v.as_u8().has_value(), core::schema_id_of<std::uint8_t>);
  only_own(v.as_u16().has_value(), core::schema_id_of<std::uint16_t>);
  only_own(v.as_u32().has_value(), core::schema_id_of<std::uint32_t>);
  only_own(v.as_i32().has_value(), core::schema_id_of<std::int32_t>);
  only_own(v.as_i64().has_value(), core::schema_id_of<std::int64_t>);
}

// An event of up to eight values: each a key byte (one of the progress event's names) and a
// length byte, then that many bytes of typed value.
void check_event(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kKeys[] = {
      "state",          "step_index",      "step_total",      "step_name",         "hold_elapsed",
      "hold_target",    "collect_elapsed", "collect_target",  "frames_collected",  "variance_ok",
      "constraints_ok", "variance",        "variance_target", "diag_metrics_json", "progress",
      "message"};
  sdk::FeedbackEvent event("calibrate");
  std::size_t at = 0;
  for (int n = 0; n < 8 && at + 2 <= bytes.size(); ++n) {
    const std::string key(kKeys[bytes[at] % std::size(kKeys)]);
    const std::size_t len = std::min<std::size_t>(bytes[at + 1], bytes.size() - at - 2);
    const sdk::ActionParamValue v = value_of(bytes.subspan(at + 2, len));
    check_value(v);
    event.values[key] = v;
    at += 2 + len;
  }
  const sdk::CalibrateProgressView view = sdk::CalibrateProgressView::from_event(event);
  if (!(view.progress >= 0.0f && view.progress <= 1.0f)) std::abort();
  for (const auto& m : view.diag_metrics) {
    check_finite(m.value);
    check_finite(m.error);
  }
  (void)sdk::feedback_state(event);
  (void)sdk::feedback_message(event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_metrics(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
    case 1:
      check_value(value_of(rest));
      break;
    default:
      check_event(rest);
      break;
  }
  return 0;
}
