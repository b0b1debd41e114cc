#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovix::cli {

/// The reason of every command-line failure. Numbered 0 to 72; the number indexes the name and
/// exit-code tables, so the order is part of the contract (telemetry and the operation log
/// store the number).
enum class CliErrorCode : std::uint8_t {
  OperationCancelled,
  ReadbackMismatch,
  WriteFailed,
  FlashFailed,
  RestoreIncomplete,
  SdkError,
  OutcomeUnknown,
  SolveFailed,
  WriteRejected,
  NotBack,
  UnknownCommand,
  UnknownOption,
  InvalidValue,
  MissingArgument,
  MissingAction,
  ConflictingOptions,
  MissingYes,
  AmbiguousDevice,
  NotApplicable,
  ObjectNotFound,
  ObjectExists,
  ProtectedObject,
  InvalidInputFile,
  InvalidConfig,
  NoTerminal,
  OptionNotAccepted,
  AccessNotSupported,
  ProgramParameter,
  AmbiguousName,
  NameTaken,
  AddressInUse,
  PortInUse,
  VersionWithdrawn,
  FaultPresent,
  JointOffline,
  EffortLimitHigh,
  FirmwareIncompatible,
  StateMismatch,
  DependencyMissing,
  NoDisplay,
  NotWritable,
  CheckFailed,
  UnsupportedPlatform,
  NotReadable,
  CliOutdated,
  ModelLoadFailed,
  BuildFailed,
  SdkIncompatible,
  CalibrationMissing,
  DataCheckFailed,
  ValidationFailed,
  AddressConflict,
  FirmwareRejected,
  DeviceNotFound,
  NoDevice,
  NoRoute,
  ConnectionRefused,
  NoResponse,
  ConnectionLost,
  SourceUnreachable,
  ChecksumMismatch,
  BlockedByHost,
  SessionHeld,
  SharedChannelUnavailable,
  OperationInProgress,
  NoData,
  NotReached,
  WaitExpired,
  SourceTimeout,
  RequestTimeout,
  CheckTimeout,
  InternalError,
  Interrupted,
};

/// Number of members of `CliErrorCode`.
inline constexpr std::size_t kCliErrorCodeCount = 73;

/// The six failure categories. Each is tied to exactly one exit code.
enum class ErrorCategory : std::uint8_t {
  Failed,       ///< exit code 1
  Usage,        ///< exit code 2
  Refused,      ///< exit code 3
  Unavailable,  ///< exit code 4
  Internal,     ///< exit code 70
  Cancelled,    ///< exit code 130
};

/// The snake_case name of `code` ("device_not_found"): the "reason" of an error object.
/// Static text; never fails.
std::string_view error_code_name(CliErrorCode code) noexcept;

/// The process exit code that `code` gives: 0, 1, 2, 3, 4, 70 or 130.
std::uint8_t error_code_exit_code(CliErrorCode code) noexcept;

/// The category of an exit code: 1 failed, 2 usage, 3 refused, 4 unavailable, 70 internal,
/// 130 cancelled; none for any other value.
std::optional<ErrorCategory> category_of_exit_code(int exit_code) noexcept;

/// The category of `code`, derived from its exit code; none for `operation_cancelled`.
std::optional<ErrorCategory> error_category_index(CliErrorCode code) noexcept;

/// The category's lower-case word ("failed", "usage", ...).
std::string_view error_category_word(ErrorCategory category) noexcept;

/// The code whose name is `name`, or none. Used where a code travels as text or number.
std::optional<CliErrorCode> error_code_from_name(std::string_view name) noexcept;

/// The code numbered `index` (0 to 72), or none.
std::optional<CliErrorCode> error_code_from_index(unsigned index) noexcept;

}  // namespace ovix::cli
