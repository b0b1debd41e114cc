#pragma once

// The per-device state of the device telemetry sources, in process-wide maps keyed by serial
// number. Every entry carries the stamp (connection token) of the registration that made it:
// a registration replaces an entry only when its stamp is larger, and every other operation
// acts only on an entry of the caller's stamp, so a late task of an older connection changes
// nothing.
//
// Report kinds (device codes): 0x01 the second-generation hand, 0x11 the glove; the kind
// selects the fault catalog and starts every formatted code.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/channel/queue.hpp"
#include "core/schema/types/errors_hms.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "sdk/telemetry/device_source/reassemble.hpp"
#include "sdk/telemetry/device_source/reports.hpp"

namespace ovix::sdk {

inline constexpr std::uint8_t kHandReportKind = 0x01;
inline constexpr std::uint8_t kGloveReportKind = 0x11;

/// Whether `code` counts for the fault-interval reports of `kind`: never 0; a code the kind's
/// catalog does not know does; a known one unless its level is "Warning".
bool is_reportable_code(std::uint8_t kind, std::uint16_t code);

// ---- fault intervals from code frames (MTBF) ----

/// Creates a fresh state (no frame yet) unless one with a stamp at least `token` exists.
void register_mtbf_device(std::string_view serial, std::uint64_t token, std::uint8_t kind);
/// Takes one code frame into the state; the report when a reportable fault rises.
std::optional<MtbfReport> mtbf_on_codes_frame(std::string_view serial, std::uint64_t token,
                                              const core::HmsCodesFrame& frame);
/// The report of a device that leaves healthy: none without a frame or with a fault active.
std::optional<MtbfReport> mtbf_closing_report(std::string_view serial, std::uint64_t token);

// ---- fault intervals from period frames (MTBD) ----

void register_mtbd_source(std::string_view serial, std::uint64_t token, std::uint8_t kind);
/// Takes one period frame into the state; the report on a rising edge with a reportable code
/// (an edge without one is logged at debug and gives none).
std::optional<MtbdReport> mtbd_on_period_frame(std::string_view serial, std::uint64_t token,
                                               const core::MtbdPeriodFrame& frame);
std::optional<MtbdReport> mtbd_closing_report(std::string_view serial, std::uint64_t token);

// ---- fault-code counts ----

/// A wake-up of a device's count task: its codes changed, so the table is read again.
struct CodeCountTrigger {};
using CodeCountTriggers = base::channel::QueueReceiver<CodeCountTrigger>;

void register_code_count_source(std::string_view serial, std::uint64_t token, std::uint8_t kind);
/// Whether the serial's entry has that stamp.
bool code_count_source_for(std::string_view serial, std::uint64_t token);
/// Wakes the entry's count task.
void signal_code_count(std::string_view serial, std::uint64_t token);
/// Removes the entry; its count task sees its triggers end.
void forget_code_count_source(std::string_view serial);
/// The receiving end of the entry's triggers, handed out once.
std::optional<CodeCountTriggers> take_code_count_triggers(std::string_view serial,
                                                          std::uint64_t token);
/// Stores every count of `table`; one report per code whose count is new or changed.
std::vector<CodeCountReport> code_count_reports(std::string_view serial, std::uint64_t token,
                                                const CodeCountTable& table);

// ---- the diagnostics source ----

void register_diagnostics_source(std::string_view serial, std::uint64_t token, std::uint8_t kind);
bool diagnostics_source_registered(std::string_view serial);
void unregister_diagnostics_source(std::string_view serial);

}  // namespace ovix::sdk
