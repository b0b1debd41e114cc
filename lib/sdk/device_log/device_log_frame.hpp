#pragma once

// The frames of a device's log stream, read as untrusted bytes with every length checked.
//
// Version-1 frame, little-endian: version (1 byte, 1), timestamp (8), payload length L (2,
// below 247), payload (L; the frame is exactly 11 + L bytes). The payload, in the compact
// binary payload format: the level as a varint 0-4 (Trace, Debug, Info, Warn, Error), then two
// UTF-8 strings, nothing after them.
//
// Deferred-formatting frame, little-endian: timestamp (8), data length D (2), data (D); bytes
// after the data are ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/device_log/device_log_hub.hpp"

namespace ovix::sdk {

inline constexpr std::size_t kLogFrameV1Header = 11;
/// Payload lengths from this one on are refused.
inline constexpr std::size_t kLogFrameV1PayloadLimit = 247;
inline constexpr std::size_t kDeferredFrameHeader = 10;

/// The level names of version-1 frames, by their number.
std::optional<std::string_view> log_level_name(std::uint64_t level);

/// The entry of a version-1 frame ("[first] second" as its message), or none for any
/// violation of the layout.
std::optional<DeviceLogEntry> parse_log_frame_v1(std::span<const std::uint8_t> frame);

/// The payload of a version-1 frame (its bytes from 11 on); call only on a parsed frame.
std::span<const std::uint8_t> log_frame_v1_payload(std::span<const std::uint8_t> frame);

/// A deferred-formatting frame's timestamp and data (a view into the frame).
struct DeferredLogFrame {
  std::uint64_t timestamp = 0;
  std::span<const std::uint8_t> data;
};
/// None when the frame is shorter than 10 bytes or than 10 + D.
std::optional<DeferredLogFrame> parse_deferred_log_frame(std::span<const std::uint8_t> frame);

/// The first bytes of a frame (at most 32) as "[1, 2, 3]", for the malformed-frame warning.
std::string leading_bytes_text(std::span<const std::uint8_t> frame);

}  // namespace ovix::sdk
