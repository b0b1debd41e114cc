/*
 * Turns an SDK failure into the command line's own error: a switch over the failure's kind picks
 * the code, and a small wrapper pairs that code with the SDK's message. Several kinds share one
 * code, so the code alone doesn't tell which kind occurred; the message carries the detail.
 */
#include "commands/common/sdk_error_code.hpp"

namespace ovix::cli {

CliErrorCode sdk_error_code(const sdk::SdkError& error) noexcept {
  using K = sdk::SdkError::Kind;
  using C = CliErrorCode;
  // The switch has no default label, so compilers that warn about unhandled enumerators can point
  // at a kind added to the SDK but not placed here.
  switch (error.kind()) {
    case K::DeviceNotFound:
      return C::DeviceNotFound;
    case K::MultipleDevicesFound:
      return C::SdkError;
    case K::DeviceMismatch:
      return C::NotApplicable;
    case K::AmbiguousPath:
      return C::AmbiguousName;
    case K::InvalidPathFormat:
      return C::InvalidValue;
    case K::PathNotFound:
      return C::ObjectNotFound;
    case K::ParamNotSet:
      return C::SdkError;
    case K::SchemaMismatch:
      return C::SdkError;
    case K::ProfileRequired:
      return C::SdkError;
    case K::DependencyNotMet:
      return C::DependencyMissing;
    case K::AlgorithmError:
      return C::SdkError;
    case K::Disconnected:
      return C::ConnectionLost;
    // The time-outs get different codes: connecting gives NoResponse, an operation gives
    // RequestTimeout, and the variant with context near the end gives the general SdkError.
    case K::ConnectionTimeout:
      return C::NoResponse;
    case K::OperationTimeout:
      return C::RequestTimeout;
    case K::SerializeError:
      return C::SdkError;
    case K::DeserializeError:
      return C::SdkError;
    case K::NoData:
      return C::NoData;
    case K::StreamClosed:
      return C::ConnectionLost;
    case K::UnsupportedOperation:
      return C::AccessNotSupported;
    case K::InvalidDeviceName:
      return C::InvalidValue;
    case K::AccessDenied:
      return C::SdkError;
    case K::ClockJump:
      return C::SdkError;
    case K::InvalidConfig:
      return C::InvalidConfig;
    case K::InvalidData:
      return C::SdkError;
    case K::Internal:
      return C::SdkError;
    case K::UpgradeAlreadyInProgress:
      return C::OperationInProgress;
    case K::TactileCalibrationAlreadyInProgress:
      return C::OperationInProgress;
    case K::ExecuteError:
      return C::SdkError;
    case K::AmbiguousHandedness:
      return C::AmbiguousDevice;
    case K::SessionAlreadyExists:
      return C::SessionHeld;
    case K::NodeOffline:
      return C::JointOffline;
    // Past the table: the SDK's later variants.
    case K::ResourceBusy:
    case K::Storage:
    case K::OperationTimeoutWithContext:
      return C::SdkError;
  }
  // Reached only when the kind holds a value that no case names; it keeps the function from
  // running off its end without a result.
  return C::SdkError;
}

CliError cli_error_from_sdk(const sdk::SdkError& error) {
  return CliError::make(sdk_error_code(error), error.message());
}

}  // namespace ovix::cli
