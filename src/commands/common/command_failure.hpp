#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/common/command_errors.hpp"
#include "output/cli_error.hpp"
#include "sdk/error.hpp"

namespace ovix::cli {

/// One link of a failure's chain: a command-layer error, a `CliError`, an SDK error, or plain
/// text (a context such as "failed to listen for Ctrl+C", or a library error's display text).
using FailureLink =
    std::variant<CliError, UsageError, UnsupportedOperation, DoctorParamError, DoctorAborted,
                 SelectionCancelled, RecipeDeadline, CalibrationCancelled, PayloadDecodeError,
                 sdk::SdkError, std::string>;

/// The display text of one link (a `CliError` shows its message).
std::string link_text(const FailureLink& link);

/// A command's failure: the outermost error first, then its causes.
struct CommandFailure {
  std::vector<FailureLink> chain;

  CommandFailure() = default;
  /// A failure of one error. A `PayloadDecodeError` brings its inner error as its cause.
  template <class E>
  requires std::is_constructible_v<FailureLink, E&&> CommandFailure(
      E&& error) {  // NOLINT: implicit, so that `fail(error)` converts
    push(FailureLink(std::forward<E>(error)));
  }

  /// The failure wrapped in the context `text` (which becomes the outermost link).
  CommandFailure context(std::string text) &&;
  /// The full text: every link's display text, joined by ": ".
  std::string text() const;

 private:
  void push(FailureLink link);
};

/// A failure of one `sdk_error` `CliError` with `message`.
CommandFailure sdk_error_failure(std::string message);

/// A failure of a hand operation's error: the SDK error it wraps, else its display text as an
/// `sdk_error` `CliError`.
CommandFailure hand_error_failure(const sdk::HandError& error);

/// The `CliError` of a failure and whether it had to be guessed (`sdk_error`, unclassified):
/// a `CliError` in the chain (outermost first) as it is; else by the first link, outermost first,
/// that is a `UsageError` (its reason), an `UnsupportedOperation` (`access_not_supported` with
/// its detail entries as extra fields, except code, kind, reason, message, hint and docs), an
/// `SdkError` (`sdk_error_code` of its variant), a
/// `DoctorParamError` (its reason), `DoctorAborted` (`operation_cancelled`) or
/// `SelectionCancelled` (`interrupted`); else `sdk_error`. Messages are the full text.
std::pair<CliError, bool> classify_command_failure(const CommandFailure& failure);

}  // namespace ovix::cli
