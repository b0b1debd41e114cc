#pragma once

// The payload records of the events the device telemetry sources report, and their JSON
// objects through the field-list codec (every key always present, an absent optional as null;
// keys come out sorted).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/schema/fields.hpp"

namespace ovix::sdk {

struct JointSoftLimit;

/// "error.code_report": codes newly raised on a device.
struct CodeReport {
  std::vector<std::string> error_codes;
  std::uint32_t active_min = 0;
};
OVIX_FIELDS(CodeReport, error_codes, active_min);

/// "error.code_count_report": a device's count of one fault code changed.
struct CodeCountReport {
  std::string error_code;
  std::uint32_t count = 0;
  std::uint32_t active_min = 0;
  std::uint32_t count_start_min = 0;
};
OVIX_FIELDS(CodeCountReport, error_code, count, active_min, count_start_min);

/// "error.mtbd_report" and "error.mtbf_report": a fault period began (one code) or a device
/// left healthy (no codes).
struct FaultIntervalReport {
  std::vector<std::string> error_codes;
  std::uint32_t healthy_sec = 0;
  std::uint32_t active_min = 0;
  friend bool operator==(const FaultIntervalReport&, const FaultIntervalReport&) = default;
};
OVIX_FIELDS(FaultIntervalReport, error_codes, healthy_sec, active_min);
using MtbdReport = FaultIntervalReport;
using MtbfReport = FaultIntervalReport;

/// "status.device_selftest": an event of the device's instrumentation stream.
struct DeviceSelftest {
  std::uint32_t event_id = 0;
  std::uint32_t node_id = 0;
  std::uint32_t active_min = 0;
  std::optional<std::uint64_t> occurred_at_ms;  ///< null when the device clock was not set
  std::uint32_t data_len = 0;
  bool important = false;
};
OVIX_FIELDS(DeviceSelftest, event_id, node_id, active_min, occurred_at_ms, data_len, important);

base::json::Value to_json(const CodeReport& report);
base::json::Value to_json(const CodeCountReport& report);
base::json::Value to_json(const FaultIntervalReport& report);
base::json::Value to_json(const DeviceSelftest& event);
/// Non-finite currents and speeds become null at their place.
base::json::Value to_json(const JointSoftLimit& summary);

}  // namespace ovix::sdk
