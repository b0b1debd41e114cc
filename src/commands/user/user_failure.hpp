#pragma once

// The failure record of every step of `ovix user`: a message, an optional hint, whether it is
// silent (only the exit code counts), its kind and an explicit error code that replaces the
// kind's.

#include <cstdint>
#include <optional>
#include <string>

#include "output/cli_error.hpp"
#include "output/error_code.hpp"
#include "sdk/error.hpp"

namespace ovix::cli::user {

enum class UserFailureKind : std::uint8_t {
  BadName = 0,                ///< invalid_value
  BadExportPath = 1,          ///< invalid_value
  NameTaken = 2,              ///< object_exists
  NotFound = 3,               ///< object_not_found
  Protected = 4,              ///< protected_object
  ImportMissing = 5,          ///< object_not_found
  BadBundle = 6,              ///< invalid_input_file
  ExportExists = 7,           ///< object_exists
  Cancelled = 8,              ///< operation_cancelled
  Interrupted = 9,            ///< interrupted
  ConfirmationRequired = 10,  ///< missing_yes
  Io = 11,                    ///< sdk_error
};

struct UserFailure {
  std::string message;
  std::optional<std::string> hint;
  bool quiet = false;
  UserFailureKind kind = UserFailureKind::Io;
  std::optional<CliErrorCode> code_override;

  static UserFailure make(UserFailureKind kind, std::string message) {
    UserFailure f;
    f.kind = kind;
    f.message = std::move(message);
    return f;
  }
  /// The silent kind 9 failure of a prompt the user left (Esc, Ctrl+C).
  static UserFailure interrupted(std::string message) {
    UserFailure f = make(UserFailureKind::Interrupted, std::move(message));
    f.quiet = true;
    return f;
  }
  /// An SDK failure: its display text and the code the SDK conversion gives it.
  static UserFailure from_sdk(const sdk::SdkError& error);

  /// `code_override` when set, else the kind's code.
  CliErrorCode code() const noexcept;
  /// The error object of the failure (message, code, hint).
  CliError cli_error() const;
};

/// The code of a failure kind.
CliErrorCode user_failure_kind_code(UserFailureKind kind) noexcept;

}  // namespace ovix::cli::user
