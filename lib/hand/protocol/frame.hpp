#pragma once

// Hand link framing (host to hand): fixed 16-byte blocks, no checksum, and the position
// command (PDO) payload with its joint-target encoding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ovix::hand {

/// Joint angles in radians, finger-major: `angles[finger][joint]`, fingers 0 to 4, joints 0 to 3.
using JointAngles = std::array<std::array<double, 4>, 5>;
/// Joint targets in signed 32-bit counts (one full turn is 2147483647 counts), finger-major.
using JointCounts = std::array<std::array<std::int32_t, 4>, 5>;

/// Command byte of the PDO position command.
inline constexpr std::uint8_t kPdoCommand = 0x11;
/// Largest payload of one hand frame; the frame is then 512 bytes.
inline constexpr std::size_t kMaxHandPayload = 502;
/// Size of the PDO payload: marker, mode, 20 counts, tail.
inline constexpr std::size_t kPdoPayloadSize = 86;
/// Counts per radian: (2^31 - 1) / (2 pi) in 64-bit floating point.
inline constexpr double kCountsPerRadian = 341782637.62906086;

/// Error of the hand frame codec. Its text is the variant name with its value in
/// parentheses, e.g. "TooLong(503)".
struct HandFrameError {
  enum class Kind : std::uint8_t {
    TooLong,    ///< payload longer than `kMaxHandPayload`; value = payload length
    Truncated,  ///< fewer bytes than the frame needs; value = bytes available
    BadMagic,   ///< a fixed header byte differs; value = the offending byte
  };
  Kind kind;
  std::size_t value;

  friend bool operator==(const HandFrameError&, const HandFrameError&) = default;
};

std::string to_string(const HandFrameError& error);

/// Builds one hand frame: AA 55 00 A0, the big-endian length code (B - 1) * 1024 + 160 for a
/// frame of B 16-byte blocks, the command, 0x00, the payload and zero padding. B is the
/// smallest block count that holds the payload plus 10 bytes. Fails with `TooLong` when the
/// payload exceeds 502 bytes.
Result<std::vector<std::uint8_t>, HandFrameError> encode_hand_frame(
    std::uint8_t command, std::span<const std::uint8_t> payload);

/// One hand frame read from the link. `body` views the input from offset 8 to the end of the
/// frame (payload and padding; the framing does not say where the payload ends).
struct HandFrameView {
  std::uint8_t command;
  std::span<const std::uint8_t> body;
  /// Bytes the frame occupies in the input (a multiple of 16).
  std::size_t size;
};

/// Reads the hand frame at the start of `bytes` (the same framing as `encode_hand_frame`).
/// Fails with `Truncated`(bytes available) when the input holds fewer than 16 bytes or fewer
/// than its length code announces, and with `BadMagic`(byte) when one of the fixed bytes
/// (offsets 0 to 3 and 5) differs or byte 4 is not a block code 4 * (B - 1) with B <= 32.
Result<HandFrameView, HandFrameError> decode_hand_frame(std::span<const std::uint8_t> bytes);

/// One joint angle (radians) to counts: angle * `kCountsPerRadian`, rounded half away from
/// zero, clamped to the signed 32-bit range; NaN gives 0. No per-joint sign is applied.
std::int32_t angle_to_counts(double radians);

/// The 20 joint targets that the hand expects for `angles`: `angle_to_counts` of each, with
/// joint 0 of fingers 1 to 4 negated (two's complement, so INT32_MIN stays INT32_MIN).
JointCounts encode_joint_targets(const JointAngles& angles);

/// The 86-byte PDO payload: 0x01, `mode`, the 20 counts finger-major and `tail`, integers
/// little-endian.
std::array<std::uint8_t, kPdoPayloadSize> build_pdo_payload(std::uint8_t mode,
                                                            const JointCounts& targets,
                                                            std::int32_t tail);

}  // namespace ovix::hand
