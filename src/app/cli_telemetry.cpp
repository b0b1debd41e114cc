/*
 * Turns a run of the command line into a usage event for the SDK's telemetry. A record is made at
 * the run's start, completed at its end and then handed over for recording. Records pass by value
 * between these steps; what the steps share is the SDK's process-wide telemetry object. A run that
 * fails early goes through the whole path in one call: init, record, flush.
 */
#include "app/cli_telemetry.hpp"

#include <limits>

#include "base/version.hpp"

namespace ovix::cli {

void cli_telemetry_init(bool with_worker) {
  sdk::TelemetryConfig config = sdk::sdk_telemetry_config();
  config.plat_source = "cli";
  config.software_version = kCliVersion;
  config.privacy_notice = true;
  sdk::process_telemetry().init(config, with_worker);
}

// A bare cast would keep the low eight bits, so 256 would be stored as 0 and read as a success.
std::uint8_t exit_code_byte(unsigned exit_code) noexcept {
  return exit_code > 255 ? std::uint8_t{1} : static_cast<std::uint8_t>(exit_code);
}

std::string_view output_mode_name(OutputMode mode) noexcept {
  switch (mode) {
    case OutputMode::Json:
      return "json";
    case OutputMode::Jsonl:
      return "jsonl";
    // Leaves the switch for the final return, which also answers for a value outside the
    // enumerators.
    case OutputMode::Human:
      break;
  }
  return "human";
}

sdk::CliCommand cli_command_started(std::string command, OutputMode mode,
                                    std::optional<std::string> invoked_as,
                                    std::string_view target_kind) {
  sdk::CliCommand record;
  record.command = std::move(command);
  record.invoked_as = std::move(invoked_as);
  record.result = "success";
  record.target_kind = std::string(target_kind);
  record.output_mode = std::string(output_mode_name(mode));
  return record;
}

sdk::CliCommand cli_command_ended(sdk::CliCommand record, unsigned exit_code,
                                  std::chrono::nanoseconds elapsed,
                                  std::optional<CliErrorCode> reason) {
  record.exit_code = exit_code_byte(exit_code);
  // Judged by the stored byte and not by the reason, so code 0 with a reason is still a success.
  record.result = record.exit_code == 0 ? "success" : "fail";
  // Cleared first, so a reason already in the record does not outlive an end that has none.
  record.reason.reset();
  if (reason) record.reason = std::string(error_code_name(*reason));
  record.duration_ms = duration_ms_of(elapsed);
  return record;
}

void cli_command_finished(sdk::CliCommand record, unsigned exit_code,
                          std::chrono::nanoseconds elapsed, std::optional<CliErrorCode> reason) {
  sdk::record_cli_command(cli_command_ended(std::move(record), exit_code, elapsed, reason));
}

std::string early_command_name(std::string_view words, CliErrorCode reason) {
  // Recognised words win over the error code, even when that code is UnknownCommand.
  if (!words.empty()) return std::string(words);
  return reason == CliErrorCode::UnknownCommand ? "unknown_command" : "unresolved_command";
}

void record_early_command_outcome(std::string_view words, OutputMode mode,
                                  std::optional<std::string> invoked_as, unsigned exit_code,
                                  std::chrono::nanoseconds elapsed, CliErrorCode reason) {
  cli_telemetry_init(/*with_worker=*/false);  // a usage error starts no thread
  cli_command_finished(
      cli_command_started(early_command_name(words, reason), mode, std::move(invoked_as), "none"),
      exit_code, elapsed, reason);
  flush_cli_telemetry();
}

void flush_cli_telemetry() { sdk::process_telemetry().flush(); }

}  // namespace ovix::cli
