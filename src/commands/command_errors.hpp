#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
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

/// An error that carries the command line's code with its message; displays as the message.
struct UsageError {
  CliErrorCode reason = CliErrorCode::InvalidValue;
  std::string message;
};

}  // namespace ovix::cli
