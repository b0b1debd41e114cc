#include "sdk/telemetry/device_source/reports.hpp"

#include "sdk/services/soft_limit.hpp"

namespace ovix::sdk {
namespace {

base::json::Value texts(const std::vector<std::string>& values) {
  base::json::Array out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(v);
  return base::json::Value(std::move(out));
}

base::json::Value floats(const std::vector<float>& values) {
  base::json::Array out;
  out.reserve(values.size());
  for (float v : values) out.emplace_back(v);  // NaN and the infinities become null
  return base::json::Value(std::move(out));
}

}  // namespace

base::json::Value to_json(const CodeReport& r) {
  return base::json::Value::object({{"error_codes", texts(r.error_codes)}, {"active_min", r.active_min}});
}

base::json::Value to_json(const CodeCountReport& r) {
  return base::json::Value::object({{"error_code", r.error_code},
                                    {"count", r.count},
                                    {"active_min", r.active_min},
                                    {"count_start_min", r.count_start_min}});
}

base::json::Value to_json(const FaultIntervalReport& r) {
  return base::json::Value::object({{"error_codes", texts(r.error_codes)},
                                    {"healthy_sec", r.healthy_sec},
                                    {"active_min", r.active_min}});
}

base::json::Value to_json(const DeviceSelftest& e) {
  return base::json::Value::object(
      {{"event_id", e.event_id},
       {"node_id", e.node_id},
       {"active_min", e.active_min},
       {"occurred_at_ms", e.occurred_at_ms ? base::json::Value(*e.occurred_at_ms) : base::json::Value(nullptr)},
       {"data_len", e.data_len},
       {"important", e.important}});
}

base::json::Value to_json(const JointSoftLimit& s) {
  return base::json::Value::object({{"trigger", s.trigger},
                                    {"error_codes", texts(s.error_codes)},
                                    {"count", s.count},
                                    {"iq_a", floats(s.iq_a)},
                                    {"speed_rad_s", floats(s.speed_rad_s)},
                                    {"active_min", s.active_min}});
}

}  // namespace ovix::sdk
