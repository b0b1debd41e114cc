#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json/value.hpp"
#include "output/error_code.hpp"

namespace ovix::cli {

/// The command line's one failure value: every failure of a command ends as a `CliError`,
/// rendered once (`render_error`) and mapped to the process exit code by its reason.
struct CliError {
  CliErrorCode reason = CliErrorCode::InternalError;
  /// One-line human message.
  std::string message;
  /// What to do next, often a command line ("hint:" line; "" in JSON when absent).
  std::optional<std::string> hint;
  /// Pointer to documentation ("docs:" line; omitted from JSON when absent).
  std::optional<std::string> docs;
  /// Further machine-readable fields, written beside the fixed keys of the error object (an
  /// entry with a fixed key's name replaces that key's value there). Empty for most errors.
  base::json::Object extra;

  /// An error with `reason` and `message`, no hint, no docs, no extra fields.
  static CliError make(CliErrorCode reason, std::string message) {
    CliError error;
    error.reason = reason;
    error.message = std::move(message);
    return error;
  }
  /// The error with its hint replaced by `text`.
  CliError with_hint(std::string text) && {
    hint = std::move(text);
    return std::move(*this);
  }
  CliError with_hint(std::string text) const& { return CliError(*this).with_hint(std::move(text)); }
  /// The error with its documentation pointer replaced by `text`.
  CliError with_docs(std::string text) && {
    docs = std::move(text);
    return std::move(*this);
  }
  CliError with_docs(std::string text) const& { return CliError(*this).with_docs(std::move(text)); }
  /// The error with the extra field `key` set to `value`.
  CliError with_extra(std::string key, base::json::Value value) && {
    extra.insert(std::move(key), std::move(value));
    return std::move(*this);
  }
};

/// The exit code the process ends with for `error`: its reason's exit code (0, 1, 2, 3, 4 or
/// 70), and for `interrupted` the code of the stop that came (130, 143 after SIGTERM, 129 after
/// SIGHUP; 130 before any), so that a report that carries the code says how the process ends.
std::uint8_t exit_code_of_error(const CliError& error) noexcept;

}  // namespace ovix::cli
