#pragma once

// The diagnostics of a connected second-generation hand: a task that reads the hand's
// diagnostics frames ("diag_frame", else "hms_codes"), builds the diagnostics report at least
// once a second with the host link's health, keeps the per-device escalation record, writes
// the codes that became active or cleared to the error-code log and publishes each report on
// the hand's "diagnostics" topic, in the view of the viewer's audience it keeps.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/schema/types/diagnostics.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics_detail.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk {

class OvixDevice;

/// What the hand's diagnostics read: its full diagnostics frames, only its fault codes, or
/// nothing of the device.
enum class DiagnosticsMode : std::uint8_t { Full, HmsOnly, None };

/// "Full", "HmsOnly" or "None".
std::string_view to_string(DiagnosticsMode mode);

/// `Full` for a hand that offers "diag_frame", else `HmsOnly` for one that offers "hms_codes",
/// else `None`.
DiagnosticsMode diagnostics_mode(bool offers_diag_frame, bool offers_hms_codes);

/// Starts the hand's diagnostics task; one already running for the serial number is stopped.
/// The task ends when the device disconnects or `stop_hand2_diagnostics` is called; a link
/// that was lost (not closed by its owner) is listed in its last report, which the manager's
/// clean-up after the loss waits for.
void start_hand2_diagnostics(const std::string& name, const OvixDevice& device);
/// Stops the hand's diagnostics task and waits (at most two seconds) until it has ended and
/// let go of the device.
void stop_hand2_diagnostics(const std::string& serial_number);

/// The viewer's audience whose view the hand's running diagnostics task publishes, from its
/// next report on: 0 user (the start), 1 internal, 2 test; any other value counts as user.
/// False when no task runs for the serial number.
bool set_hand2_diagnostics_audience(const std::string& serial_number, std::uint8_t audience);

/// The latest report published for the device, if any.
std::optional<core::DiagnosticsFrame> latest_hand2_diagnostics(const std::string& serial_number);

/// The diagnostics detail of the hand's `component` (none: the whole hand), read through the
/// handle; the latest report and the offline components are those of the hand's running
/// diagnostics task (none running: no report, no component known offline). Never fails.
DiagnosticsDetail collect_diagnostics_detail(const OvixDevice& hand,
                                             std::optional<std::uint8_t> component);

/// The hub's handler of the hand's "diagnostics" topic: the reports of the device's running
/// task ("diagnostics are not running for device '{}'" when none runs).
VirtualHandlerSpawnFn diagnostics_topic_handler();

/// The published form of a report.
core::DiagnosticsFrame diagnostics_frame(const diagnostics::Diagnostics& report);

}  // namespace ovix::sdk
