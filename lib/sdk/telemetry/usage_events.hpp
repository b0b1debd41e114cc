#pragma once

// The payload records of the usage events that the command line and the SDK's procedures
// record, their JSON objects through the field-list codec (optional keys left out when
// absent), and one recording routine per event, each under the recording rule of
// `record_event` with the event's category and capture path.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/schema/fields.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace ovix::sdk {

/// "behavior.cli_command": one run of the command line.
struct CliCommand {
  std::string command;                    ///< the subcommand path, "device list"
  std::optional<std::string> invoked_as;  ///< the legacy word rewritten ("devices", "ping")
  std::string result;                     ///< "success" or "fail"
  std::uint8_t exit_code = 0;
  std::optional<std::string> reason;  ///< the error code's name
  std::string target_kind;            ///< "address", "sn", "handedness", "type", "auto", "none"
  std::string output_mode;            ///< "human", "json", "jsonl"
  std::uint64_t duration_ms = 0;
};
OVIX_FIELDS(CliCommand, command, invoked_as, result, exit_code, reason, target_kind, output_mode,
            duration_ms);

/// "status.doctor_check": one check result of a doctor run.
struct DoctorCheck {
  std::string check_id;
  std::string layer;   ///< "env", "access", "device"
  std::string result;  ///< "pass", "warn", "fail", "skip"
};
OVIX_FIELDS(DoctorCheck, check_id, layer, result);

/// "status.tactile_calib": the end of a tactile calibration; the metrics on success only.
struct TactileCalib {
  std::string result;  ///< "success", "aborted", "fail"
  std::uint64_t duration_ms = 0;
  std::optional<double> best_val_loss;
  std::optional<std::uint64_t> alive_taxels;
  std::optional<double> dead_pct;
  std::optional<std::uint64_t> verified_alive_taxels;
};
OVIX_FIELDS(TactileCalib, result, duration_ms, best_val_loss, alive_taxels, dead_pct,
            verified_alive_taxels);

/// "behavior.cli_sub_session": a topic subscription of `sub`.
struct CliSubSession {
  std::string topic;
  std::optional<std::uint64_t> frames;
};
OVIX_FIELDS(CliSubSession, topic, frames);

/// "status.ik_calib": the end of a hand-model calibration; the metrics on success only.
struct IkCalib {
  std::string result;                      ///< "success", "aborted", "fail"
  std::optional<std::string> fail_reason;  ///< "user" when aborted, the failure's kind when failed
  std::uint64_t duration_ms = 0;
  std::optional<std::string> quality_grade;
  std::optional<double> position_rms_mm;
  std::optional<double> rotation_rms_deg;
  std::optional<std::uint64_t> hyperext_joints;
};
OVIX_FIELDS(IkCalib, result, fail_reason, duration_ms, quality_grade, position_rms_mm,
            rotation_rms_deg, hyperext_joints);

/// "behavior.ota_result": how a firmware upgrade or rollback ended ("success", "fail",
/// "rollback").
struct OtaResult {
  std::string status;
};
OVIX_FIELDS(OtaResult, status);

/// "data.recording_stop": a recording stopped after `duration_ms`.
struct RecordingStop {
  std::uint64_t duration_ms = 0;
};
OVIX_FIELDS(RecordingStop, duration_ms);

/// "error.handshake_fail": why connecting failed (a text scrubbed of serial numbers and
/// addresses, `scrub_identifying_text`).
struct HandshakeFail {
  std::string reason;
};
OVIX_FIELDS(HandshakeFail, reason);

/// Whole milliseconds of `elapsed` as the usage events store durations (seconds × 1000 plus
/// nanoseconds ÷ 1,000,000, truncated; 0 when negative).
std::uint64_t duration_ms_of(std::chrono::nanoseconds elapsed) noexcept;

base::json::Value to_json(const CliCommand& record);
base::json::Value to_json(const DoctorCheck& record);
base::json::Value to_json(const TactileCalib& record);
base::json::Value to_json(const CliSubSession& record);
base::json::Value to_json(const IkCalib& record);
base::json::Value to_json(const OtaResult& record);
base::json::Value to_json(const RecordingStop& record);
base::json::Value to_json(const HandshakeFail& record);

/// The recording routines; `serial_number` adds the device's context when one is registered
/// (and drops the event for a device reported elsewhere). The command-line events and the
/// upgrade's are written to the queue at once; the recording's goes through the worker.
void record_cli_command(const CliCommand& record, Telemetry& telemetry = process_telemetry());
void record_doctor_check(const DoctorCheck& record, std::optional<std::string_view> serial_number,
                         Telemetry& telemetry = process_telemetry());
/// The same with the device's context taken while it was connected: a report recorded after
/// the session closed keeps the device's keys.
void record_doctor_check(const DoctorCheck& record, std::string_view serial_number,
                         const DeviceTelemetryContext& context,
                         Telemetry& telemetry = process_telemetry());
void record_tactile_calib(const TactileCalib& record, std::optional<std::string_view> serial_number,
                          Telemetry& telemetry = process_telemetry());
void record_cli_sub_session(const CliSubSession& record,
                            Telemetry& telemetry = process_telemetry());
void record_ik_calib(const IkCalib& record, std::optional<std::string_view> serial_number,
                     Telemetry& telemetry = process_telemetry());
void record_ota_result(const OtaResult& record, std::optional<std::string_view> serial_number,
                       Telemetry& telemetry = process_telemetry());
void record_recording_stop(const RecordingStop& record,
                           std::optional<std::string_view> serial_number,
                           Telemetry& telemetry = process_telemetry());
/// Recorded without a device; the reason is scrubbed here.
void record_handshake_fail(const HandshakeFail& record, Telemetry& telemetry = process_telemetry());

/// `text` with what could identify a device or a network left out: IPv4 addresses (with a
/// port), "host:port" pairs, and words shaped like serial numbers (letters and digits, with
/// dashes or underscores, of at least 6 characters holding a letter and 3 digits) become
/// "<redacted>".
std::string scrub_identifying_text(std::string_view text);

}  // namespace ovix::sdk

namespace ovix::core {
/// The usage events leave absent optional keys out.
struct UsageEventTraits : DefaultTypeTraits {
  static constexpr bool json_omits_absent = true;
};
template <>
struct TypeTraits<sdk::CliCommand> : UsageEventTraits {};
template <>
struct TypeTraits<sdk::TactileCalib> : UsageEventTraits {};
template <>
struct TypeTraits<sdk::CliSubSession> : UsageEventTraits {};
template <>
struct TypeTraits<sdk::IkCalib> : UsageEventTraits {};
}  // namespace ovix::core
