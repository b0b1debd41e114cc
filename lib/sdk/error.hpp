#pragma once

// The failures of the SDK's public operations (`SdkError`) and of the hand operations
// (`HandError`), with their fixed display texts and debug forms.

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.hpp"

namespace ovix::sdk {

/// The one error of the SDK's public operations: the manager, device handles, the
/// subscription hub and the SDK's procedures. A plain value that owns its texts.
class SdkError {
 public:
  /// In declaration order; the numbers are stable.
  enum class Kind : std::uint8_t {
    DeviceNotFound,
    MultipleDevicesFound,
    DeviceMismatch,
    AmbiguousPath,
    InvalidPathFormat,
    PathNotFound,
    ParamNotSet,
    SchemaMismatch,
    ProfileRequired,
    DependencyNotMet,
    AlgorithmError,
    Disconnected,
    ConnectionTimeout,
    OperationTimeout,
    SerializeError,
    DeserializeError,
    NoData,
    StreamClosed,
    UnsupportedOperation,
    InvalidDeviceName,
    AccessDenied,
    ClockJump,
    InvalidConfig,
    InvalidData,
    Internal,
    UpgradeAlreadyInProgress,
    TactileCalibrationAlreadyInProgress,
    ExecuteError,
    AmbiguousHandedness,
    SessionAlreadyExists,
    NodeOffline,
    ResourceBusy,
    Storage,
    OperationTimeoutWithContext,
  };
  static constexpr std::size_t kKindCount = 34;

  static SdkError device_not_found() { return SdkError(Kind::DeviceNotFound); }
  /// `sns`: the available serial numbers, already joined; the list form joins with ", ".
  static SdkError multiple_devices_found(std::uint64_t count, std::string sns);
  static SdkError multiple_devices_found(std::uint64_t count, std::span<const std::string> sns);
  static SdkError device_mismatch(std::string expected, std::string missing_resource);
  /// `connected_devices`: the connected device names, already joined; the list form joins
  /// with ", ".
  static SdkError ambiguous_path(std::string path, std::string connected_devices);
  static SdkError ambiguous_path(std::string path, std::span<const std::string> connected_devices);
  static SdkError invalid_path_format(std::string path, std::string reason);
  static SdkError path_not_found(std::string path);
  static SdkError param_not_set(std::string path);
  /// `expected` and `actual` are schema ids.
  static SdkError schema_mismatch(std::uint16_t expected, std::uint16_t actual, std::string path);
  static SdkError profile_required(std::string path, std::string hint);
  static SdkError dependency_not_met(std::string path, std::string missing);
  static SdkError algorithm_error(std::string text);
  static SdkError disconnected() { return SdkError(Kind::Disconnected); }
  static SdkError connection_timeout() { return SdkError(Kind::ConnectionTimeout); }
  static SdkError operation_timeout() { return SdkError(Kind::OperationTimeout); }
  static SdkError serialize_error() { return SdkError(Kind::SerializeError); }
  static SdkError deserialize_error(std::string text);
  static SdkError no_data() { return SdkError(Kind::NoData); }
  static SdkError stream_closed() { return SdkError(Kind::StreamClosed); }
  static SdkError unsupported_operation(std::string text);
  static SdkError invalid_device_name(std::string name, std::string reason);
  /// `required`: the operation the resource does not support ("GET", "SET", ...).
  static SdkError access_denied(std::string path, std::string required);
  static SdkError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us);
  static SdkError invalid_config(std::string text);
  static SdkError invalid_data(std::string text);
  static SdkError internal(std::string text);
  static SdkError upgrade_already_in_progress(std::string device_name);
  static SdkError tactile_calibration_already_in_progress(std::string device_name);
  /// `operation`: the label of the action; `code`: the action's result code (shown as at least
  /// four upper-case hexadecimal digits).
  static SdkError execute_error(std::string operation, std::uint32_t code, std::string message);
  /// `found_sns`: the matching devices, already joined; the list form joins with ", ".
  static SdkError ambiguous_handedness(std::string handedness, std::string found_sns);
  static SdkError ambiguous_handedness(std::string handedness,
                                       std::span<const std::string> found_sns);
  static SdkError session_already_exists() { return SdkError(Kind::SessionAlreadyExists); }
  static SdkError node_offline(std::string text);
  static SdkError resource_busy(std::string text);
  static SdkError storage(std::string text);
  static SdkError operation_timeout_with_context(std::string text);

  Kind kind() const { return kind_; }

  /// The first text of the variant: the one text of the single-text variants; `sns` of
  /// `MultipleDevicesFound`; `expected` of `DeviceMismatch`; the path of `AmbiguousPath`,
  /// `InvalidPathFormat`, `SchemaMismatch`, `ProfileRequired`, `DependencyNotMet` and
  /// `AccessDenied`; `name` of `InvalidDeviceName`; `device_name` of the two in-progress
  /// variants; `operation` of `ExecuteError`; `handedness` of `AmbiguousHandedness`. Empty for
  /// variants without text.
  const std::string& text() const { return text_; }
  /// The second text: `missing_resource`, `connected_devices`, `reason`, `hint`, `missing`,
  /// `required`, `message` (`ExecuteError`), `found_sns`. Empty for the others.
  const std::string& detail() const { return detail_; }
  /// `MultipleDevicesFound`: count.
  std::uint64_t count() const { return count_; }
  /// `SchemaMismatch` ids.
  std::uint16_t expected_schema() const { return static_cast<std::uint16_t>(a_); }
  std::uint16_t actual_schema() const { return static_cast<std::uint16_t>(b_); }
  /// `ClockJump` deltas in microseconds.
  std::int64_t utc_delta_us() const { return a_; }
  std::int64_t mono_delta_us() const { return b_; }
  /// `ExecuteError` code.
  std::uint32_t code() const { return static_cast<std::uint32_t>(a_); }

  /// The status of the device's answer that this error stands for, whichever variant it
  /// became (`from_client_error` sets it when it read the status of a device's reply); none
  /// for every other error. Not part of the display text or the debug form.
  std::optional<core::StatusCode> device_status() const { return device_status_; }
  /// This error, as the device's answer with `status`.
  [[nodiscard]] SdkError with_device_status(core::StatusCode status) && {
    device_status_ = status;
    return std::move(*this);
  }

  /// Display text ("Device not found", "Execute error [calibrate] (0x410A): x").
  std::string message() const;
  /// Debug form (`DeviceNotFound`, `PathNotFound("a/b")`,
  /// `ExecuteError { operation: "calibrate", code: 16649, message: "x" }`).
  std::string debug() const;

  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  explicit SdkError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::string detail_;
  std::uint64_t count_ = 0;
  std::int64_t a_ = 0;
  std::int64_t b_ = 0;
  std::optional<core::StatusCode> device_status_;
};

/// The variant name of a kind ("DeviceNotFound").
std::string_view debug_name(SdkError::Kind kind) noexcept;

/// The failures of hand operations: joint calibration, control-mode and parameter writes with
/// read-back checks, fingertip tactile queries. Can wrap an `SdkError`.
class HandError {
 public:
  enum class Kind : std::uint8_t {
    Timeout,
    JointOffline,
    CalibrationFailed,
    InvalidJointIndex,
    DeviceModeVerifyFailed,
    ControlModeSetFailed,
    ControlModeVerifyFailed,
    PositionCommandLowPassCutoffSetFailed,
    InconsistentReadback,
    InvalidControlMode,
    InvalidHandedness,
    InvalidParameter,
    TactileStatusTimeout,
    TactileStatusInvalid,
    TactileOffline,
    TactileSnInvalid,
    TactileSnNotAscii,
    PartialFailure,
    Sdk,
  };

  static HandError timeout(std::string joint);
  static HandError joint_offline(std::string joint_path);
  static HandError calibration_failed(std::string joint_path, std::string result);
  /// Valid indices are 0 to 19 (five fingers of four joints).
  static HandError invalid_joint_index(std::uint64_t index);
  static HandError device_mode_verify_failed(std::uint8_t expected, std::uint8_t actual);
  static HandError control_mode_set_failed(std::string details);
  static HandError control_mode_verify_failed(std::string details);
  static HandError position_command_low_pass_cutoff_set_failed(std::string details);
  /// `resource`: the resource's fixed name.
  static HandError inconsistent_readback(std::string_view resource, std::string details);
  static HandError invalid_control_mode(std::uint8_t value);
  /// `value`: the reading as the device sent it (the hand's "handedness" is 16 bits wide).
  static HandError invalid_handedness(std::uint16_t value);
  static HandError invalid_parameter(std::string reason);
  static HandError tactile_status_timeout() { return HandError(Kind::TactileStatusTimeout); }
  static HandError tactile_status_invalid() { return HandError(Kind::TactileStatusInvalid); }
  static HandError tactile_offline(std::string finger);
  /// `len`: the length of the reply; a tactile serial number is 14 bytes.
  static HandError tactile_sn_invalid(std::uint64_t len);
  /// `bytes`: the reply's bytes as the caller shows them.
  static HandError tactile_sn_not_ascii(std::string bytes);
  static HandError partial_failure(std::uint64_t failed, std::uint64_t total,
                                   std::vector<HandError> errors);
  static HandError sdk(SdkError error);

  Kind kind() const { return kind_; }
  /// `joint`, `joint_path`, `details`, `resource`, `reason`, `finger`, `bytes`: the variant's
  /// first text.
  const std::string& text() const { return text_; }
  /// `result` of `CalibrationFailed`, `details` of `InconsistentReadback`.
  const std::string& detail() const { return detail_; }
  /// `index`, `expected`, `value`, `len`, the failed count.
  std::uint64_t first() const { return first_; }
  /// `actual`, the total count.
  std::uint64_t second() const { return second_; }
  /// The individual errors of `PartialFailure`.
  const std::vector<HandError>& errors() const { return errors_; }
  /// The wrapped error of `Sdk`, else nullptr.
  const SdkError* sdk_error() const;

  /// Display text ("joint timeout: thumb_cmc", "sdk error: Device disconnected").
  std::string message() const;
  /// Debug form (`Timeout { joint: "thumb_cmc" }`, `PartialFailure(1, 20, [...])`).
  std::string debug() const;

  friend bool operator==(const HandError&, const HandError&) = default;

 private:
  explicit HandError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::string detail_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::vector<HandError> errors_;
  SdkError sdk_ = SdkError::device_not_found();
};

}  // namespace ovix::sdk

template <>
struct fmt::formatter<ovix::sdk::SdkError> : fmt::formatter<std::string_view> {
  auto format(const ovix::sdk::SdkError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
template <>
struct fmt::formatter<ovix::sdk::HandError> : fmt::formatter<std::string_view> {
  auto format(const ovix::sdk::HandError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
