#pragma once

// Tactile glove framing: AA 56, total length, command, sequence (16-bit little-endian each),
// payload and a CRC-16/IBM-3740 over everything after the two magic bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ovix::hand {

/// Glove commands that the host sends.
inline constexpr std::uint16_t kGloveGetDeviceInfo = 0x0101;
inline constexpr std::uint16_t kGloveGetHandedness = 0x0103;
inline constexpr std::uint16_t kGloveGetDiagnostics = 0x0301;

/// Largest payload of one glove frame; the frame is then 510 bytes.
inline constexpr std::size_t kMaxGlovePayload = 500;
/// Bytes around the payload: magic (2), length (2), command (2), sequence (2), CRC (2).
inline constexpr std::size_t kGloveFrameOverhead = 10;

/// Error of the glove frame codec.
struct GloveFrameError {
  enum class Kind : std::uint8_t {
    Truncated,  ///< "frame truncated ({} bytes)"; value = bytes available
    BadLength,  ///< "bad frame length field: {}"; value = the 16-bit length
    BadCrc,     ///< "bad CRC"
  };
  Kind kind;
  std::uint32_t value = 0;

  friend bool operator==(const GloveFrameError&, const GloveFrameError&) = default;
};

std::string to_string(const GloveFrameError& error);

/// Builds one glove frame. Fails with `BadLength`(payload length mod 65536) when the payload
/// is longer than 500 bytes.
Result<std::vector<std::uint8_t>, GloveFrameError> encode_glove_frame(
    std::uint16_t command, std::uint16_t sequence, std::span<const std::uint8_t> payload);

/// One reply of the glove as read from the link. Replies use the glove framing with the
/// reply's status byte as the first payload byte and the reply payload after it.
struct GloveReplyView {
  std::uint16_t command;
  std::uint16_t sequence;
  std::uint8_t status;
  std::span<const std::uint8_t> payload;  ///< views the input
  bool crc_valid;
  std::size_t size;  ///< bytes the frame occupies in the input
};

/// Smallest reply frame: the overhead plus the status byte.
inline constexpr std::size_t kMinGloveReply = kGloveFrameOverhead + 1;

/// Reads the reply frame at the start of `bytes` (which must begin with AA 56; a caller that
/// scans a byte stream finds the magic first). Fails with `Truncated`(bytes available) when
/// fewer than 4 bytes or fewer than the length field are present, with `BadLength`(field)
/// when the length field is below 11 or above 510. A CRC mismatch is not an error here: the
/// reply carries `crc_valid = false`, since the link retries on it.
Result<GloveReplyView, GloveFrameError> parse_glove_reply(std::span<const std::uint8_t> bytes);

/// `parse_glove_reply` that also refuses a CRC mismatch with `BadCrc`.
Result<GloveReplyView, GloveFrameError> decode_glove_reply(std::span<const std::uint8_t> bytes);

/// Offset of the first glove magic (AA 56) in `bytes`, or none. A lone AA as the last byte is
/// reported as a possible start, so that a stream reader keeps it for the next read.
std::optional<std::size_t> find_glove_magic(std::span<const std::uint8_t> bytes);

}  // namespace ovix::hand
