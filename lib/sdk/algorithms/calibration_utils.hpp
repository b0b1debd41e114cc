#pragma once

// Small decisions of the calibration executors and the device capabilities: how a hand profile
// name is read, how a pose name becomes a file-name component, how the device's handedness byte
// is read, how a resource path is joined, how the upgrade flow reads a six-byte device reply.
// Plain functions without state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ovix::sdk::algorithms {

inline constexpr std::string_view kCapabilityTarget = "ovix_sdk::types::capability";

/// A parameter the caller refused: the field, the caller's code and the message.
struct FieldValidationError {
  std::string field;
  std::uint16_t code = 0;
  std::string message;
};

/// The hand profile `text` (trimmed of surrounding white space): "ovixhand" gives false (first
/// generation), "ovixhand2" true (second generation), exactly and case-sensitively; any other
/// text fails with `field`, `code` and "Invalid hand_profile \"{text}\"; expected ovixhand or
/// ovixhand2" (the text as given).
Result<bool, FieldValidationError> parse_hand_profile(std::string_view field, std::uint16_t code,
                                                      std::string_view text);

/// A pose name as a file-name component: every byte but an ASCII letter, digit, '-', '.' or '_'
/// becomes '_'; then '.' is trimmed from both ends, then '_'; an empty result or ".." is "pose".
std::string pose_file_component(std::string_view pose);

/// The SDK's handedness (0 left, 1 right, 2 unknown) of the device's handedness byte: none is
/// unknown; 1 left; 2 right; any other value unknown with the warning "device reported unknown
/// handedness value {}, treating as unknown".
std::uint8_t handedness_from_device(std::optional<std::uint8_t> value);

/// A six-byte device reply of the upgrade flow: a kind (0 to 3) and its value.
struct SixByteReply {
  std::uint8_t kind = 0;
  std::uint32_t value = 0;
  friend bool operator==(const SixByteReply&, const SixByteReply&) = default;
};

/// The reply `bytes` when they are exactly 6: byte 0 is 2, byte 1 a kind 0 to 3, bytes 2 to 5 a
/// little-endian value, which kinds 1 to 3 carry only as 0. None for anything else: the caller
/// reports it as an unexpected reply.
std::optional<SixByteReply> decode_six_byte_reply(std::span<const std::uint8_t> bytes);

/// "{prefix}/{name}".
std::string resource_path(std::string_view prefix, std::string_view name);

}  // namespace ovix::sdk::algorithms
