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
#include "sdk/error.hpp"

namespace ovix::sdk {

using BusResponse = core::Rs485BusDiagnostics;

struct JointDetail {
  std::uint8_t component_id = 0;
  bool offline = false;
  std::optional<std::vector<std::uint8_t>> rs485_diagnostics;
  std::optional<base::json::Value> error_log;
};

struct DetailFailure {
  std::string item;
  std::string reason;
};

struct HostDetail {
  bool connected = false;
  std::uint64_t frames_received = 0, frames_lost = 0, frames_duplicated = 0,
                frames_reordered = 0, frames_dropped = 0, requests = 0, request_retries = 0,
                request_timeouts = 0;
};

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

/// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

base::json::Value joint_detail_json(const JointDetail& joint);
base::json::Value bus_response_json(const BusResponse& response);
base::json::Value failure_json(const DetailFailure& failure);

/// The report's JSON object; absent values are null.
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
