#include "sdk/telemetry/device_source/reports.hpp"

// The payload objects come from the field-list codec, instantiated here for the report records.
#include "core/codec/json_value_impl.hpp"
#include "sdk/telemetry/device_source/soft_limit.hpp"

namespace ovix::sdk {

base::json::Value to_json(const CodeReport& r) { return core::codec::to_json_value(r); }

base::json::Value to_json(const CodeCountReport& r) { return core::codec::to_json_value(r); }

base::json::Value to_json(const FaultIntervalReport& r) { return core::codec::to_json_value(r); }

base::json::Value to_json(const DeviceSelftest& e) { return core::codec::to_json_value(e); }

base::json::Value to_json(const JointSoftLimit& s) { return core::codec::to_json_value(s); }

}  // namespace ovix::sdk
