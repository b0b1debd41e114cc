/*
 * Turns a failure of an `ovix user` step into the error code and error object that the CLI
 * reports. The code comes from the failure's kind unless `code_override` is set, as `from_sdk`
 * does to keep the more exact code of an SDK error.
 */
#include "commands/user/user_failure.hpp"

#include "commands/common/sdk_error_code.hpp"

namespace ovix::cli::user {

// The switch has no default, so a compiler can warn when a new kind is not handled. The return
// after it covers values outside the enumeration.
CliErrorCode user_failure_kind_code(UserFailureKind kind) noexcept {
  switch (kind) {
    case UserFailureKind::BadName:
    case UserFailureKind::BadExportPath:
      return CliErrorCode::InvalidValue;
    case UserFailureKind::NameTaken:
    case UserFailureKind::ExportExists:
      return CliErrorCode::ObjectExists;
    case UserFailureKind::NotFound:
    case UserFailureKind::ImportMissing:
      return CliErrorCode::ObjectNotFound;
    case UserFailureKind::Protected:
      return CliErrorCode::ProtectedObject;
    case UserFailureKind::BadBundle:
      return CliErrorCode::InvalidInputFile;
    case UserFailureKind::Cancelled:
      return CliErrorCode::OperationCancelled;
    case UserFailureKind::Interrupted:
      return CliErrorCode::Interrupted;
    case UserFailureKind::ConfirmationRequired:
      return CliErrorCode::MissingYes;
    case UserFailureKind::Io:
      return CliErrorCode::SdkError;
  }
  return CliErrorCode::SdkError;
}

UserFailure UserFailure::from_sdk(const sdk::SdkError& error) {
  UserFailure f = make(UserFailureKind::Io, error.message());
  f.code_override = sdk_error_code(error);
  return f;
}

CliErrorCode UserFailure::code() const noexcept {
  return code_override ? *code_override : user_failure_kind_code(kind);
}

// `quiet` has no place in the result, so code that must stay silent has to read it from the
// `UserFailure` itself.
CliError UserFailure::cli_error() const {
  CliError e = CliError::make(code(), message);
  e.hint = hint;
  return e;
}

}  // namespace ovix::cli::user
