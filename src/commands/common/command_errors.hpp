#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/text/debug_text.hpp"
#include "core/compact/compact.hpp"
#include "output/cli_error.hpp"
#include "output/error_code.hpp"

namespace ovix::cli {

/// The operation a resource was asked for.
enum class ResourceOperation : unsigned char { Get, Set, Sub };

/// "get", "set" or "sub".
std::string_view to_string(ResourceOperation op) noexcept;

/// A resource that does not allow the requested operation.
struct UnsupportedOperation {
  std::string path;
  ResourceOperation operation = ResourceOperation::Get;
  std::string device;
  std::vector<std::string> capabilities;  ///< what the resource allows

  /// "'{path}' does not support {op}. Supported operations: {caps or none}. Run `ovix
  /// resources` to check what each resource supports".
  std::string message() const;
  /// The error object's extra fields: kind, path, operation, device, capabilities.
  base::json::Object details() const;
};

/// Fixed texts of the command layer's unit errors.
inline constexpr std::string_view kSelectionCancelled = "device selection cancelled";
inline constexpr std::string_view kDoctorAborted = "operation aborted by operator";
inline constexpr std::string_view kRecipeDeadline = "diagnostic item timed out";
inline constexpr std::string_view kCalibrationCancelled = "tactile calibration cancelled";

/// The user cancelled the interactive choice of a device.
struct SelectionCancelled {
  std::string_view message() const { return kSelectionCancelled; }
};
/// The operator aborted a `doctor` operation.
struct DoctorAborted {
  std::string_view message() const { return kDoctorAborted; }
};
/// A `doctor` diagnostic item ran past its deadline.
struct RecipeDeadline {
  std::string_view message() const { return kRecipeDeadline; }
};
/// The user cancelled `calib tactile`.
struct CalibrationCancelled {
  std::string_view message() const { return kCalibrationCancelled; }
};

/// An error that carries the command line's code with its message; displays as the message.
struct UsageError {
  CliErrorCode reason = CliErrorCode::InvalidValue;
  std::string message;
};

/// A `doctor` parameter failure with the command line's code; displays as the message.
struct DoctorParamError {
  std::string message;
  CliErrorCode reason = CliErrorCode::InvalidValue;
};

/// A received message or value that cannot be shown.
struct PayloadDecodeError {
  struct NoSchema {};
  /// `source` is the compact decoder's error.
  struct Binary {
    core::CompactError source;
  };
  /// `source` is the JSON reader's error.
  struct Json {
    base::json::Error source;
  };
  std::variant<NoSchema, Binary, Json> kind;

  /// "message type not recognized by this CLI", "failed to parse data" or "value does not
  /// match the expected type".
  std::string_view message() const noexcept;
  /// The inner error's text; empty for `NoSchema`, which has no source.
  std::string source_text() const;
};

/// The CamelCase name of `code` ("OperationCancelled"), as debug forms print it.
std::string error_code_debug_name(CliErrorCode code);

using base::debug_quoted;

/// Debug forms: the type or variant name, then the fields in declaration order as
/// `{ name: value, ... }`, a single unnamed field in parentheses; unit types by name alone.
std::string debug_form(const UnsupportedOperation& e);
std::string debug_form(const UsageError& e);
std::string debug_form(const DoctorParamError& e);
std::string debug_form(const PayloadDecodeError& e);
/// `CliError { reason: Name, message: "..", hint: Some("..") or None, docs: .., extra: {..} }`,
/// the extra fields as compact JSON.
std::string debug_form(const CliError& e);
std::string debug_form(SelectionCancelled);
std::string debug_form(DoctorAborted);
std::string debug_form(RecipeDeadline);
std::string debug_form(CalibrationCancelled);

}  // namespace ovix::cli
