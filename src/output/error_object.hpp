#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "output/cli_error.hpp"

namespace ovix::cli {

/// The JSON form of a `CliError`. Written as a JSON object value, so its keys come out in
/// byte order: "code", "docs", "hint", "kind", "message", "reason", with the extra fields
/// placed among them by the same order.
struct ErrorObject {
  std::string reason;  ///< snake_case error code
  std::string message;
  std::string hint;                 ///< "" when the error has none
  std::optional<std::string> kind;  ///< category word; null for `operation_cancelled`
  std::optional<std::string> docs;  ///< omitted when absent
  base::json::Object extra;
  std::uint8_t code = 0;  ///< the exit code the process ends with (`exit_code_of_error`)

  static ErrorObject from_cli_error(const CliError& error);
  /// The object value of `error`'s error object (the form reports embed).
  static base::json::Value to_value(const CliError& error);
  base::json::Value value() const;
};

/// The error document {"error": error object}.
base::json::Value error_document(const CliError& error);

}  // namespace ovix::cli
