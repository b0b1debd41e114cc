#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace ovix::core {

/// Result code at the start of every device reply payload (u16 little-endian on the wire).
/// The numeric value is the discriminant; 0 is success.
enum class StatusCode : std::uint16_t {
  Success = 0,
  InternalError = 1,
  InvalidArgument = 2,
  ResourceNotFound = 3,
  AccessDenied = 4,
  Timeout = 5,
  UnsupportedVersion = 6,
  SessionExpired = 7,
  BufferOverflow = 8,
  StreamNotFound = 9,
  RateLimitExceeded = 10,
  SessionLimitExceeded = 11,
  DeviceBusy = 12,
  SerializeFailed = 13,
  DeserializeFailed = 14,
  ChecksumError = 15,
  InvalidMagic = 16,
  SessionNotFound = 17,
  InvalidSession = 18,
  SessionAlreadyExists = 19,
  TooManyStreams = 20,
  NodeOffline = 21,
  StorageError = 22,
};

/// Maps a received 16-bit status to its code: 0 to 22 name their variant, every larger value
/// is `InternalError`.
constexpr StatusCode status_from_u16(std::uint16_t value) noexcept {
  return value <= static_cast<std::uint16_t>(StatusCode::StorageError)
             ? static_cast<StatusCode>(value)
             : StatusCode::InternalError;
}

/// Whether `code` is a device's answer that it holds no session of the sender: the session
/// expired, was not found or is not valid (7, 17, 18).
constexpr bool says_session_gone(StatusCode code) noexcept {
  return code == StatusCode::SessionExpired || code == StatusCode::SessionNotFound ||
         code == StatusCode::InvalidSession;
}

/// Display text ("Invalid magic number", "Storage error", ...).
std::string_view to_string(StatusCode code) noexcept;
/// Debug form: the variant name ("InvalidMagic").
std::string_view debug_name(StatusCode code) noexcept;

/// Failure of the frame codec and of payload encoding and decoding.
enum class FrameError : std::uint8_t {
  BufferTooSmall = 0,
  InsufficientData = 1,
  InvalidMagic = 2,
  UnsupportedVersion = 3,
  ChecksumError = 4,
  PayloadTooLarge = 5,
  SerializeError = 6,
  DeserializeError = 7,
};

/// Display text ("Buffer too small", "Unsupported protocol version", ...).
std::string_view to_string(FrameError error) noexcept;
/// Debug form: the variant name ("BufferTooSmall").
std::string_view debug_name(FrameError error) noexcept;

}  // namespace ovix::core

template <>
struct fmt::formatter<ovix::core::StatusCode> : fmt::formatter<std::string_view> {
  auto format(ovix::core::StatusCode code, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ovix::core::to_string(code), ctx);
  }
};

template <>
struct fmt::formatter<ovix::core::FrameError> : fmt::formatter<std::string_view> {
  auto format(ovix::core::FrameError error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ovix::core::to_string(error), ctx);
  }
};
