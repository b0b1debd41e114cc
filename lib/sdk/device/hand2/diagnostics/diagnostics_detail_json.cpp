// The diagnostics detail report's JSON objects: the field-list codec, instantiated for the
// report's records (apart from the collection, which uses the shared instances of the message
// types).
#include "core/codec/json_value_impl.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics_detail.hpp"

namespace ovix::sdk {

base::json::Value detail_report_to_json(const DiagnosticsDetail& detail) {
  return core::codec::to_json_value(detail);
}

}  // namespace ovix::sdk

namespace ovix::core::codec {
template base::json::Value to_json_value(const sdk::DiagnosticsDetail&);
template base::json::Value to_json_value(const sdk::JointDetail&);
template base::json::Value to_json_value(const sdk::DetailFailure&);
template base::json::Value to_json_value(const sdk::HostDetail&);
}  // namespace ovix::core::codec
