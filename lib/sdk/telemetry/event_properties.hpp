#pragma once

// The property map of a recorded usage event and the recording rule every recorded event
// passes: nothing without a started telemetry, nothing for a device that reports through
// another channel, else the payload under "payload" with the event's category, its sequence
// number, the application context and the device's context, captured to the queue at once or
// through the worker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace ovix::sdk {

/// The first word of an event name, and the value of "event_type".
enum class EventCategory : std::uint8_t { Behavior = 0, Status = 1, Data = 2, Error = 3 };

/// "behavior", "status", "data", "error".
std::string_view event_category_name(EventCategory category) noexcept;

/// How a recorded event reaches the queue: written at once, or handed to the worker (which
/// writes it at once when none runs).
enum class CapturePath : std::uint8_t { Disk, Worker };

/// The device keys an event carries for a registered device.
struct DeviceEventKeys {
  std::optional<std::string> device_type;  ///< "glove", "hand2", "hand1"
  std::string device_side;                 ///< left out when empty
  std::string sn;                          ///< SHA-256 of the serial number, lower-case hex
  std::string firmware_version;            ///< left out when empty
};

/// The device keys of `context` for `serial_number`.
DeviceEventKeys device_event_keys(std::string_view serial_number,
                                  const DeviceTelemetryContext& context);

/// The properties of one event: "payload" when `payload` is an object with members,
/// "event_type", "seq" (the process-wide sequence, taking the next number), "plat_source" and
/// "software_version" when the application context is set (else a warning is logged), and the
/// device keys when given.
base::json::Object build_event_properties(base::json::Value payload, EventCategory category,
                                          const std::optional<AppContext>& app,
                                          const std::optional<DeviceEventKeys>& device);

/// Records the event `name` under the recording rule: dropped when telemetry is not started
/// or when `serial_number` names a device reported elsewhere; else built with the device's
/// context (when one is registered) and captured by `path`.
void record_event(std::string_view name, EventCategory category, base::json::Value payload,
                  std::optional<std::string_view> serial_number, CapturePath path,
                  Telemetry& telemetry = process_telemetry(),
                  const DeviceTelemetryRegistry& registry = DeviceTelemetryRegistry::process());
/// The same for a device event whose context the caller took already: the events of a close
/// keep the device's keys even when the release removes its context meanwhile.
void record_device_event(std::string_view name, EventCategory category,
                         const base::json::Value& payload, std::string_view serial_number,
                         const DeviceTelemetryContext& context, CapturePath path,
                         Telemetry& telemetry = process_telemetry());

/// The usage event "behavior.params_update" of a written SDK parameter of the device `sn`
/// (`payload.param_key`), handed to the worker.
void record_params_update_event(
    std::string_view key, std::string_view sn, Telemetry& telemetry = process_telemetry(),
    const DeviceTelemetryRegistry& registry = DeviceTelemetryRegistry::process());

}  // namespace ovix::sdk
