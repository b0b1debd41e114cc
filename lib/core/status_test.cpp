#include "core/status.hpp"

#include <gtest/gtest.h>

namespace ovix::core {
namespace {

TEST(StatusCode, FromU16MapsKnownValuesAndFoldsTheRestIntoInternalError) {
  EXPECT_EQ(status_from_u16(0), StatusCode::Success);
  EXPECT_EQ(status_from_u16(22), StatusCode::StorageError);
  EXPECT_EQ(status_from_u16(23), StatusCode::InternalError);
  EXPECT_EQ(status_from_u16(0xFFFF), StatusCode::InternalError);
}

// Of the 23 codes exactly these three say that the device holds no session of the sender.
TEST(StatusCode, SessionGoneAnswers) {
  for (std::uint16_t value = 0; value <= 22; ++value) {
    const bool gone = value == 7 || value == 17 || value == 18;
    EXPECT_EQ(says_session_gone(static_cast<StatusCode>(value)), gone) << value;
  }
}

TEST(StatusCode, DisplayAndDebugTexts) {
  struct Row {
    std::uint16_t value;
    std::string_view text;
    std::string_view debug;
  };
  const Row rows[] = {
      {0, "Success", "Success"},
      {1, "Internal error", "InternalError"},
      {2, "Invalid argument", "InvalidArgument"},
      {3, "Resource not found", "ResourceNotFound"},
      {4, "Access denied", "AccessDenied"},
      {5, "Timeout", "Timeout"},
      {6, "Unsupported version", "UnsupportedVersion"},
      {7, "Session expired", "SessionExpired"},
      {8, "Buffer overflow", "BufferOverflow"},
      {9, "Stream not found", "StreamNotFound"},
      {10, "Rate limit exceeded", "RateLimitExceeded"},
      {11, "Session limit exceeded", "SessionLimitExceeded"},
      {12, "Device busy", "DeviceBusy"},
      {13, "Serialization failed", "SerializeFailed"},
      {14, "Deserialization failed", "DeserializeFailed"},
      {15, "Checksum error", "ChecksumError"},
      {16, "Invalid magic number", "InvalidMagic"},
      {17, "Session not found", "SessionNotFound"},
      {18, "Invalid session", "InvalidSession"},
      {19, "Session already exists", "SessionAlreadyExists"},
      {20, "Too many streams", "TooManyStreams"},
      {21, "Node offline", "NodeOffline"},
      {22, "Storage error", "StorageError"},
  };
  for (const auto& row : rows) {
    auto code = status_from_u16(row.value);
    EXPECT_EQ(static_cast<std::uint16_t>(code), row.value);
    EXPECT_EQ(to_string(code), row.text);
    EXPECT_EQ(debug_name(code), row.debug);
    EXPECT_EQ(fmt::format("{}", code), row.text);
  }
}

TEST(FrameError, DisplayAndDebugTexts) {
  struct Row {
    FrameError error;
    std::uint8_t value;
    std::string_view text;
    std::string_view debug;
  };
  const Row rows[] = {
      {FrameError::BufferTooSmall, 0, "Buffer too small", "BufferTooSmall"},
      {FrameError::InsufficientData, 1, "Insufficient data", "InsufficientData"},
      {FrameError::InvalidMagic, 2, "Invalid magic number", "InvalidMagic"},
      {FrameError::UnsupportedVersion, 3, "Unsupported protocol version", "UnsupportedVersion"},
      {FrameError::ChecksumError, 4, "Checksum error", "ChecksumError"},
      {FrameError::PayloadTooLarge, 5, "Payload too large", "PayloadTooLarge"},
      {FrameError::SerializeError, 6, "Serialization error", "SerializeError"},
      {FrameError::DeserializeError, 7, "Deserialization error", "DeserializeError"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<std::uint8_t>(row.error), row.value);
    EXPECT_EQ(to_string(row.error), row.text);
    EXPECT_EQ(debug_name(row.error), row.debug);
    EXPECT_EQ(fmt::format("{}", row.error), row.text);
  }
}

}  // namespace
}  // namespace ovix::core
