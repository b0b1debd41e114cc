#pragma once

// The resources the SDK's device services read on every device kind (with --device-layer):
// the device's own log ("log_format" and the raw "log" stream of version-1 frames), the hand's
// communication diagnostics with counters that move each second, and a device-side action.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "resources.hpp"

namespace ovix::sim {

/// Adds the resources to `table` (after the device layer's, whose "comm_diag/hand" it makes
/// live).
void add_service_resources(ResourceTable& table, const SimOptions& options);

/// The `HandCommunicationDiagnostics` after `seconds` whole seconds of running: every finger's
/// frame counters grow by 100 a second; its joints answer, and its fingertip module unless
/// --tactile-offline names the finger.
std::vector<std::uint8_t> comm_diag_value(std::uint64_t seconds, const SimOptions& options);

/// A device-side action (an empty SET or one of the compact `true`): status 0 with the trace
/// line {"action":"<path>"}, status 2 (invalid data) for any other body.
std::uint16_t run_device_action(const SimResource& action, std::span<const std::uint8_t> body,
                                const std::function<void(const std::string&)>& trace);

}  // namespace ovix::sim
