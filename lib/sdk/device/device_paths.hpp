#pragma once

// The path rules of the device handle: parameter paths are dotted ("sensor.gain") and travel
// to the device with '/' ("sensor/gain"); topic paths use '/' from the start; neither begins
// with '/'. Also the fixed tables the handle consults by path.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// Every '.' replaced by '/'.
std::string param_path_to_wire(std::string_view path);

/// `InvalidPathFormat`: "param path must not start with '/'. ..." (checked first) or "path
/// cannot be empty".
Result<void, SdkError> validate_param_path(std::string_view path);

/// `InvalidPathFormat`: "topic path must not start with '/'. ..." or "path cannot be empty".
Result<void, SdkError> validate_topic_path(std::string_view path);

/// The replacement of a deprecated parameter ("calibration.tip_offsets" ->
/// "calibration.hand_model_path"), or none.
std::optional<std::string_view> deprecated_param_replacement(std::string_view dotted) noexcept;

/// The stream whose native rate the parameter with wire path `wire` sets ("rate/imu_native"
/// -> "imu"), or none.
std::optional<std::string_view> native_rate_stream(std::string_view wire) noexcept;

/// Logs the deprecation warning of a deprecated parameter (device name, dotted path); never
/// fails.
void warn_deprecated_param(std::string_view device_name, std::string_view dotted);

/// A device operation's error in the caller's terms: `PathNotFound` carries the dotted path,
/// `AccessDenied` the dotted path and `operation` ("GET", "SET"); others pass unchanged.
SdkError attach_param_path(SdkError error, std::string_view dotted, std::string_view operation);

/// `Internal` whose message equals or contains "Server error".
bool is_server_error(const SdkError& error);

/// The bytes as text, or "unknown" when they are no valid UTF-8.
std::string text_or_unknown(std::span<const std::uint8_t> bytes);

/// The joint-board selection mask of a hand's firmware upgrade: the four joint nodes of each
/// finger.
inline constexpr std::uint32_t kHandJointBoardMask = 0xF7BDEF;

}  // namespace ovix::sdk
