#pragma once

// The documents of the hand-model calibration command: the failure kinds of its steps with
// their error codes, the phase events it writes under --json and --jsonl (progress, result,
// error, cancelled), and the relative form of recording paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "output/cli_error.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli::calib {

/// Where a step of the command failed (one byte, 0 to 9).
enum class FailureKind : std::uint8_t {
  User = 0,
  DefaultUser = 1,
  NotApplicable = 2,
  Ambiguous = 3,
  AccessNotSupported = 4,
  Connection = 5,
  Execution = 6,
  Timeout = 7,
  ResultDecode = 8,
  Output = 9,
};

/// "user", "default_user", ..., "output": the word of "failure" and "fail_reason".
std::string_view failure_kind_name(FailureKind kind) noexcept;
/// The kind's error code: sdk_error, protected_object, not_applicable, ambiguous_device,
/// access_not_supported, connection_lost, sdk_error, not_reached, sdk_error, sdk_error.
CliErrorCode failure_kind_error_code(FailureKind kind) noexcept;
/// The kind of a shared step's command error: ambiguous, not_applicable, access_not_supported,
/// timeout for no_response and request_timeout, connection for every other code.
FailureKind failure_kind_of_cli_error(CliErrorCode code) noexcept;

/// A failed step: its command error (code, message, hint) and its kind.
struct HandModelFailure {
  CliError error;
  FailureKind kind = FailureKind::Execution;

  /// A failure of `kind` with its table code, `message` and no hint.
  static HandModelFailure of(FailureKind kind, std::string message);
  /// A shared step's command error, keeping its code and hint.
  static HandModelFailure from_cli_error(CliError error);
};

struct DeviceIdentity {
  std::string sn;
};
struct UserIdentity {
  std::string user_id;
  std::string display_name;
};

/// The `IkFeedback` object of one "calibrate" event, written on `w`: the event's values by
/// name (absent ones left out), "progress", "metrics" when "diag_metrics_json" is a JSON array,
/// and "hints".
void write_ik_feedback(base::json::Writer& w, const sdk::FeedbackEvent& event);

/// The documents' texts, keys in their fixed order: compact (one line, --jsonl) or pretty
/// (--json). A `ProgressEvent` is always compact.
std::string progress_event_text(const DeviceIdentity& device, const UserIdentity& user,
                                const sdk::FeedbackEvent& event);
std::string result_event_text(const DeviceIdentity& device, const UserIdentity& user,
                              const base::json::Value& result, bool pretty);
/// Device and user are left out when unknown.
std::string error_event_text(const std::optional<DeviceIdentity>& device,
                             const std::optional<UserIdentity>& user,
                             const HandModelFailure& failure, bool pretty);
std::string cancelled_event_text(const DeviceIdentity& device, const UserIdentity& user,
                                 bool pretty);

/// `path` below `base` in '/'-separated form; none for the base itself, a path outside it, or
/// one through "." or "..".
std::optional<std::string> recordings_relative_path(const std::filesystem::path& path,
                                                    const std::filesystem::path& base);

}  // namespace ovix::cli::calib
