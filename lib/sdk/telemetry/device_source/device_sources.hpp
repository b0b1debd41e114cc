#pragma once

// Where the SDK manager meets the device telemetry sources: their registration when a device
// connects, the start of its telemetry tasks, and the reports sent when it disconnects.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovix::sdk {

class OvixDevice;

/// Whether the process's telemetry was started (events are recorded only then).
bool telemetry_sink_initialised();

/// The telemetry device code of a device class: 1 for the second-generation hand (class 2),
/// 17 for the glove (class 1); none for the others.
std::optional<std::uint8_t> telemetry_device_code(std::uint8_t device_class) noexcept;

/// Registers a connected glove or second-generation hand that offers "hms_codes" and has a
/// registered telemetry context that is not reported elsewhere, with the context's stamp, in
/// this order: the code-frame source (fault intervals and newly raised codes), the period
/// source (with "mtbd_periods"), the diagnostics source, the code-count source (with
/// "telemetry/code_counts") and the soft-limit batch. Nothing while telemetry is not started.
/// Returns whether the device was registered.
bool register_device_telemetry_sources(const OvixDevice& device);

/// Starts the device's code-count task (when its count source holds the context's stamp) and
/// its event-stream task. Nothing while telemetry is not started.
void start_device_telemetry_tasks(const OvixDevice& device);

/// The reports of a device that disconnected, once per registration of its context: the
/// serial leaves the diagnostics and code-count sources, then its pending soft-limit summary
/// ("status.joint_softlimit"), fault-interval closings ("error.mtbf_report",
/// "error.mtbd_report") and "behavior.connect_close" with the reason of `close_kind` (0
/// "active", 1 "timeout", 2 "error") are recorded. Nothing without a registered context.
void record_device_close_telemetry(std::string_view serial, std::uint8_t close_kind);

/// The stamp (registration number) of the serial's registered telemetry context: the session
/// identity its telemetry tasks report with; none while no context is registered.
std::optional<std::uint64_t> device_telemetry_stamp(std::string_view serial);

}  // namespace ovix::sdk
