/*
 * Checks and translates paths, looks them up in small fixed tables, and rewrites errors and raw
 * bytes for callers. The functions share no state, and conversion to the wire form does not
 * validate. The deprecation lookup expects the dotted form and the native-rate lookup the wire
 * form; a path in the other form simply finds nothing.
 */
#include "sdk/device/device_paths.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/text/utf8.hpp"

namespace ovix::sdk {

std::string param_path_to_wire(std::string_view path) {
  std::string wire(path);
  std::replace(wire.begin(), wire.end(), '.', '/');
  return wire;
}

Result<void, SdkError> validate_param_path(std::string_view path) {
  // An empty path does not start with '/', so it passes this test and gets its own message below.
  if (path.starts_with('/')) {
    return fail(SdkError::invalid_path_format(
        std::string(path),
        "param path must not start with '/'. Use '.' to separate node levels, e.g., "
        "'sensor.gain' instead of '/sensor/gain'."));
  }
  if (path.empty()) return fail(SdkError::invalid_path_format("", "path cannot be empty"));
  return {};
}

Result<void, SdkError> validate_topic_path(std::string_view path) {
  if (path.starts_with('/')) {
    return fail(SdkError::invalid_path_format(
        std::string(path),
        "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of "
        "'/sensor/tactile_matrix'."));
  }
  if (path.empty()) return fail(SdkError::invalid_path_format("", "path cannot be empty"));
  return {};
}

std::optional<std::string_view> deprecated_param_replacement(std::string_view dotted) noexcept {
  // The returned view points at a string literal, so it stays valid after the call, whatever
  // happens to `dotted`.
  if (dotted == "calibration.tip_offsets") return "calibration.hand_model_path";
  return std::nullopt;
}

std::optional<std::string_view> native_rate_stream(std::string_view wire) noexcept {
  if (wire == "rate/imu_native") return "imu";
  return std::nullopt;
}

void warn_deprecated_param(std::string_view device_name, std::string_view dotted) {
  if (auto replacement = deprecated_param_replacement(dotted)) {
    OVIX_LOG_WARN("ovix_sdk::device",
                  "[{}] Param '{}' is deprecated and no longer consumed by SDK; use '{}' instead",
                  device_name, dotted, *replacement);
  }
}

SdkError attach_param_path(SdkError error, std::string_view dotted, std::string_view operation) {
  // The two rewritten kinds are built anew, so the incoming error's own text is dropped;
  // `operation` matters for `AccessDenied` only.
  switch (error.kind()) {
    case SdkError::Kind::PathNotFound:
      return SdkError::path_not_found(std::string(dotted));
    case SdkError::Kind::AccessDenied:
      return SdkError::access_denied(std::string(dotted), std::string(operation));
    default:
      return error;
  }
}

bool is_server_error(const SdkError& error) {
  // Both the kind and the text must match, since other kinds can carry the same words.
  return error.kind() == SdkError::Kind::Internal &&
         error.text().find("Server error") != std::string::npos;
}

std::string text_or_unknown(std::span<const std::uint8_t> bytes) {
  if (!base::is_valid_utf8(bytes)) return "unknown";
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace ovix::sdk
