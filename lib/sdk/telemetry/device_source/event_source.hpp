#pragma once

// The device telemetry event source: a connected device's own instrumentation events, its
// fault-code count table, and the reports that its error-code tasks derive from code frames,
// each turned into a recorded telemetry event.
//
// Tasks run on threads of their own (the device handle's reads are blocking); each ends when
// its stream or trigger channel ends or the device disconnects. With device telemetry
// switched off they still run, and log, but capture nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/message/command.hpp"
#include "core/schema/types/errors_hms.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "sdk/telemetry/device_source/reassemble.hpp"
#include "sdk/telemetry/device_source/registries.hpp"

namespace ovix::sdk {

class OvixDevice;

inline constexpr std::string_view kDeviceSourceTarget = "ovix_sdk::telemetry::device_source";
/// `ts_ms` of a record whose device clock was not synchronised.
inline constexpr std::uint64_t kTsUnsynced = ~std::uint64_t{0};

/// False when `OVIX_DEVICE_TELEMETRY_DISABLE` is "1" or "true" in any case; read at every call.
bool device_telemetry_enabled();

/// Whether an event is reported: telemetry on and the event not synthesized. A refusal is
/// counted and logged at debug.
bool should_report_device_event(const ReassembledEvent& event, bool enabled);
/// Records "status.device_selftest" for a reported event other than 0x0001 and 0x0002.
bool report_device_event(const ReassembledEvent& event, std::string_view serial, bool enabled);

/// Events never reported since the process started, and the orphan and sequence-gap drops of
/// every packet.
struct DeviceEventTotals {
  std::uint64_t not_reported = 0;
  std::uint64_t orphan_continuation = 0;
  std::uint64_t seq_gap = 0;
};
DeviceEventTotals device_event_totals();

/// One message of "telemetry/events": a byte sequence of 32-byte records, fed in order to
/// `reassembler`; a soft-limit hit joins the device's batch (keyed by `session`), any other
/// event goes to `report_device_event`. Returns (records, events reported); a message that is
/// no byte sequence or not a whole number of records is dropped whole, with a warning.
std::pair<std::uint32_t, std::uint32_t> decode_event_packet(std::span<const std::uint8_t> payload,
                                                            EventReassembler& reassembler,
                                                            std::string_view serial,
                                                            bool context_present,
                                                            std::uint64_t session);

/// The event stream task's receive loop: each message goes to `decode` (which returns its
/// records and events reported, as `decode_event_packet` does); a lag drops the reassembler's
/// open events (their missing records are lost) and goes on; a time-out (`wait`) goes on while
/// `connected()` says so; a closed channel ends it. Returns (records, events reported).
std::pair<std::uint64_t, std::uint64_t> run_event_stream_loop(
    client::StreamReceiver& receiver, EventReassembler& reassembler,
    const std::function<std::pair<std::uint32_t, std::uint32_t>(std::span<const std::uint8_t>)>&
        decode,
    const std::function<bool()>& connected, std::chrono::milliseconds wait);

/// The capability reply: the contract version (the reply's leading variable-length integer)
/// and the reassembler's length table (the record's own event list when the reply is a whole
/// capability record with events, else `telemetry_reassembler_config`). None when nothing
/// decodes.
std::optional<std::pair<std::uint32_t, EventLengths>> read_capability_reply(
    std::span<const std::uint8_t> reply);

/// Starts the device's event-stream task (detached).
void spawn_device_event_source_task(const OvixDevice& device, bool context_present,
                                    std::uint64_t stamp);
/// Starts the device's code-count task (detached); nothing when the count source of `stamp`
/// holds no triggers to hand out.
void spawn_code_count_task(const OvixDevice& device, std::uint64_t stamp);

/// The code-count task's loop: `read` at once, then once per burst of triggers (those queued
/// within `settle` after the first count as one), until the triggers end or `connected` says
/// the device is gone (looked at every half second while waiting).
void run_code_count_loop(const std::function<void()>& read, CodeCountTriggers& triggers,
                         const std::function<bool()>& connected, std::chrono::milliseconds settle);

/// The reports of the error-code tasks. `forward_mtbf_report` also flushes the device's
/// soft-limit batch; `forward_code_report` first wakes the device's count task.
void forward_mtbf_report(std::string_view serial, std::uint64_t session,
                         const core::HmsCodesFrame& frame);
void forward_code_report(std::string_view serial, std::uint64_t session,
                         const core::HmsCodesFrame& frame, bool cut, std::size_t limit);
void forward_mtbd_report(std::string_view serial, std::uint64_t session,
                         const core::MtbdPeriodFrame& frame);

}  // namespace ovix::sdk
