/*
 * Decides whether a parameter's value may appear in a log line and turns it into a short text.
 * Both value functions first ask shown_class, which tests the log level for the switch target and
 * then looks the path up in the two name tables. Only when a class comes back is the value turned
 * into JSON, and that text is then cut or replaced by its length according to the class.
 */
#include "client/typed/param_log.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/log/log.hpp"
#include "client/typed/instances.hpp"
#include "core/codec/json_write.hpp"

namespace ovix::client {
namespace {

constexpr std::string_view kSwitchTarget = "ovix_sdk::log::param_log";
constexpr std::size_t kCutCharacters = 512;

constexpr std::array<std::string_view, 2> kLengthOnly{"hand_model_content", "zone_map"};
// The size must equal the number of names. A larger one would leave empty entries at the end, and
// an empty entry matches the empty path and every path that starts with '/'. Names are spelled
// with '/', because dots are replaced before the lookup.
constexpr std::array<std::string_view, 44> kLogged{
    // identity and state
    "ip_address", "data_port", "serial_number", "firmware_version", "hand_side", "hw_version",
    "handedness", "product_sn", "input_voltage", "temperature", "tactile/device_info",
    "tactile/diagnostics",
    // motor configuration and commands
    "mit_params", "effort_limit", "error_code", "status_word", "motor_enable", "motor_disable",
    "clear_fault", "emergency_stop", "set_origin", "clear_origin", "od/aux/set_origin_ctrl",
    "od/action_set_constant", "od/action_set_position_table",
    // SDK parameters
    "calibration/hand_model_path", "calibration/tip_offsets",
    "algorithms/tactile_binary/sensitivity", "visualization/waist_to_wrist_offset/position",
    "visualization/waist_to_wrist_offset/rpy",
    // IMU mounting
    "imu_mount/thumb/r_dh_imu", "imu_mount/thumb/r_rx_imu", "imu_mount/index/r_dh_imu",
    "imu_mount/index/r_rx_imu", "imu_mount/middle/r_dh_imu", "imu_mount/middle/r_rx_imu",
    "imu_mount/ring/r_dh_imu", "imu_mount/ring/r_rx_imu", "imu_mount/pinky/r_dh_imu",
    "imu_mount/pinky/r_rx_imu", "imu_mount/palm/b_palm", "imu_mount/palm/b_palm_emf",
    "imu_mount/palm/b_palm_planted", "imu_mount/meta"};

// A listed name covers the parameter itself and every level below it: "mit_params" and
// "mit_params/3", not "mit_params_v2" nor "joint/mit_params".
bool matches(std::string_view path, std::string_view entry) {
  if (!path.starts_with(entry)) return false;
  // Sizes are compared first, so the character after the entry is read only when the path is
  // longer.
  return path.size() == entry.size() || path[entry.size()] == '/';
}

template <std::size_t N>
bool matches_any(std::string_view path, const std::array<std::string_view, N>& list) {
  for (std::string_view e : list) {
    if (matches(path, e)) return true;
  }
  return false;
}

// UTF-8 bytes of the form 10xxxxxx continue a character. In C3 A9, the first byte masks to C0 and
// counts as a character, the second masks to 80 and is skipped.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// Whether the value of class `cls` is shown: info admitted globally and for the switch.
std::optional<ParamLogClass> shown_class(std::string_view path) {
  // Tested before the path, so that with info off the path is neither copied nor searched for.
  if (!base::log::enabled(base::log::Level::Info, kSwitchTarget)) return std::nullopt;
  const ParamLogClass cls = param_log_policy(path);
  if (cls == ParamLogClass::NotLogged) return std::nullopt;
  return cls;
}

}  // namespace

ParamLogClass param_log_policy(std::string_view path) {
  std::string wire(path);
  for (char& c : wire) {
    if (c == '.') c = '/';
  }
  if (matches_any(wire, kLengthOnly)) return ParamLogClass::LengthOnly;
  if (matches_any(wire, kLogged)) return ParamLogClass::Logged;
  return ParamLogClass::NotLogged;
}

std::string shorten_param_log_text(ParamLogClass cls, std::string_view json) {
  std::size_t count = 0;
  std::size_t cut = json.size();  // byte offset of character 513, when there is one
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (is_continuation(json[i])) continue;
    // Here count is the number of characters before this one, so the cut falls on a first byte and
    // splits no character. The loop still runs on, since the full count is reported.
    if (count == kCutCharacters) cut = i;
    ++count;
  }
  if (cls == ParamLogClass::LengthOnly) return fmt::format("({} chars)", count);
  if (count <= kCutCharacters) return std::string(json);
  return fmt::format("{}\u2026({} chars)", json.substr(0, cut), count);
}

template <class T>
std::optional<std::string> param_log_value(std::string_view path, const T& value) {
  auto cls = shown_class(path);
  if (!cls) return std::nullopt;
  return shorten_param_log_text(*cls, core::codec::to_json_text(value));
}

std::optional<std::string> param_log_bytes(std::string_view path,
                                           std::span<const std::uint8_t> bytes) {
  auto cls = shown_class(path);
  if (!cls) return std::nullopt;
  // Copied after the class check, so a hidden path costs no copy.
  const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return shorten_param_log_text(*cls, core::codec::to_json_text(copy));
}

OVIX_TYPED_INSTANCES(EmitParamLog, core::SchemaTypes, &param_log_value<T>);

}  // namespace ovix::client
