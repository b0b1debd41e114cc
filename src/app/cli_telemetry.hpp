#pragma once

// The command line's usage telemetry: its start, and the command event of every run, prepared
// when the run starts and recorded at its end (or at once for a run that fails early).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "output/error_code.hpp"
#include "output/output_mode.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::cli {

/// Starts usage telemetry with the SDK's configuration, as the command line ("cli", its own
/// version) that shows the privacy notice. Nothing when `OVIX_TELEMETRY_DISABLE` is on.
/// `with_worker` false for a run that ends as soon as it has recorded: no thread is started,
/// its events are written at once and a later run uploads them.
void cli_telemetry_init(bool with_worker = true);

using sdk::duration_ms_of;

/// The exit code as the event stores it: itself up to 255, 1 above.
std::uint8_t exit_code_byte(unsigned exit_code) noexcept;

/// "human", "json", "jsonl".
std::string_view output_mode_name(OutputMode mode) noexcept;

/// The command event of a run as it starts: "success", exit code 0, no reason, duration 0.
sdk::CliCommand cli_command_started(std::string command, OutputMode mode,
                                    std::optional<std::string> invoked_as,
                                    std::string_view target_kind);

/// The record with how the run ended: the exit code's byte, "fail" when it is not 0, the
/// reason's name, the duration.
sdk::CliCommand cli_command_ended(sdk::CliCommand record, unsigned exit_code,
                                  std::chrono::nanoseconds elapsed,
                                  std::optional<CliErrorCode> reason);

/// `cli_command_ended`, recorded.
void cli_command_finished(sdk::CliCommand record, unsigned exit_code,
                          std::chrono::nanoseconds elapsed, std::optional<CliErrorCode> reason);

/// The command of an event for a command line that failed before its command was known:
/// the words recognised, else "unknown_command" for that error code, else "unresolved_command".
std::string early_command_name(std::string_view words, CliErrorCode reason);

/// A run that failed before its command ran (a usage error, rejected selectors): starts
/// telemetry without a worker, records its command event (target kind "none") and flushes.
void record_early_command_outcome(std::string_view words, OutputMode mode,
                                  std::optional<std::string> invoked_as, unsigned exit_code,
                                  std::chrono::nanoseconds elapsed, CliErrorCode reason);

/// Asks the telemetry worker to write what it holds; at most 5 s.
void flush_cli_telemetry();

}  // namespace ovix::cli
