#pragma once

// The diagnostics detail of a second-generation hand's component: everything the device can
// tell about it at one moment, for the evidence kept when a fault is raised. Every read that
// fails is noted in the report instead of ending it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/records/rs485_bus.hpp"
#include "core/schema/fields.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

using BusResponse = core::Rs485BusDiagnostics;

// The report's records are field lists: their JSON objects are the codec's (one member per
// field under its name, absent values null).

struct JointDetail {
  std::uint8_t component_id = 0;
  bool offline = false;
  /// The joint's raw "rs485_diagnostics" reply as lower-case hexadecimal text, two digits per
  /// byte; none when not read.
  std::optional<std::string> rs485_diagnostics;
  std::optional<base::json::Value> error_log;
};
OVIX_FIELDS(JointDetail, component_id, offline, rs485_diagnostics, error_log);

struct DetailFailure {
  std::string item;
  std::string reason;
};
OVIX_FIELDS(DetailFailure, item, reason);

struct HostDetail {
  bool connected = false;
  std::uint64_t frames_received = 0, frames_lost = 0, frames_duplicated = 0, frames_reordered = 0,
                frames_dropped = 0, requests = 0, request_retries = 0, request_timeouts = 0;
};
OVIX_FIELDS(HostDetail, connected, frames_received, frames_lost, frames_duplicated,
            frames_reordered, frames_dropped, requests, request_retries, request_timeouts);

struct DiagnosticsDetail {
  std::string serial_number;
  std::optional<std::uint8_t> component;
  std::uint64_t elapsed_ms = 0;
  bool offline = false;
  std::optional<base::json::Value> frame;
  std::optional<base::json::Value> hand_communication;
  std::optional<BusResponse> bus_response;
  std::optional<base::json::Value> snapshots;
  std::vector<JointDetail> joints;
  std::optional<base::json::Value> upgrade_count;
  std::optional<HostDetail> host;
  std::vector<DetailFailure> failures;
};
OVIX_FIELDS(DiagnosticsDetail, serial_number, component, elapsed_ms, offline, frame,
            hand_communication, bus_response, snapshots, joints, upgrade_count, host, failures);

/// The report's JSON object; absent values are null. (`core::codec::to_json_value` gives the
/// object of each of the records above: it is instantiated for them with this routine.)
base::json::Value detail_report_to_json(const DiagnosticsDetail& detail);

/// What the collection reads of the hand.
class DetailSource {
 public:
  virtual ~DetailSource() = default;
  virtual std::string serial_number() const = 0;
  /// Whether the SDK's diagnostics state knows the component offline.
  virtual bool component_offline(std::uint8_t id) const = 0;
  /// The latest diagnostics record of the device, as JSON.
  virtual std::optional<base::json::Value> latest_diagnostics() const = 0;
  virtual HostDetail host() const = 0;
  /// The raw bytes of a device resource (GET by path).
  virtual Result<std::vector<std::uint8_t>, SdkError> read(std::string_view path) = 0;
};

/// Collects the detail of `component` (none: the whole hand). Never fails.
DiagnosticsDetail collect_diagnostics_detail(DetailSource& source,
                                             std::optional<std::uint8_t> component);

}  // namespace ovix::sdk
