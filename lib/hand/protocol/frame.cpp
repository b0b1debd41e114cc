/*
 * Packs commands into padded frames, checks and unpacks received ones, and builds the payload of a
 * position command. For positions the path is radians to counts, a sign change for the reversed
 * joints, payload, then frame. Frame lengths are counted in 16-byte blocks, and encoder and
 * decoder must agree on that rule. The functions share no mutable state.
 */
#include "hand/protocol/frame.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace ovix::hand {

namespace {

constexpr std::array<std::uint8_t, 4> kHandMagic{0xAA, 0x55, 0x00, 0xA0};
constexpr std::uint8_t kLengthCodeLow = 0xA0;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMaxBlocks = (kMaxHandPayload + 9) / kBlock + 1;  // 32

void put_le32(std::uint8_t* out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(bits);
  out[1] = static_cast<std::uint8_t>(bits >> 8);
  out[2] = static_cast<std::uint8_t>(bits >> 16);
  out[3] = static_cast<std::uint8_t>(bits >> 24);
}

}  // namespace

std::string to_string(const HandFrameError& error) {
  switch (error.kind) {
    case HandFrameError::Kind::TooLong:
      return fmt::format("TooLong({})", error.value);
    case HandFrameError::Kind::Truncated:
      return fmt::format("Truncated({})", error.value);
    case HandFrameError::Kind::BadMagic:
      return fmt::format("BadMagic({})", error.value);
  }
  return {};
}

Result<std::vector<std::uint8_t>, HandFrameError> encode_hand_frame(
    std::uint8_t command, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  if (n > kMaxHandPayload) return fail(HandFrameError{HandFrameError::Kind::TooLong, n});
  // Leaves room for the 8 header bytes and at least 2 zero bytes after the payload: 6 payload
  // bytes fit one block, 7 already need two, and the 86 of a position command need six.
  const std::size_t blocks = (n + 9) / kBlock + 1;
  std::vector<std::uint8_t> frame(kBlock * blocks, 0);
  std::copy(kHandMagic.begin(), kHandMagic.end(), frame.begin());
  // The high byte is 4 * (blocks - 1) and the low byte stays 0xA0: one block gives 0x00A0, six
  // give 0x14A0.
  const auto code = static_cast<std::uint16_t>(blocks * 1024 - 864);
  frame[4] = static_cast<std::uint8_t>(code >> 8);
  frame[5] = static_cast<std::uint8_t>(code);
  frame[6] = command;
  frame[7] = 0x00;
  std::copy(payload.begin(), payload.end(), frame.begin() + 8);
  return frame;
}

// The buffer may run on past the frame; the returned size tells how many bytes the frame takes.
// Truncated carries the number of bytes present, BadMagic the value of the byte that was refused.
Result<HandFrameView, HandFrameError> decode_hand_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kBlock) {
    return fail(HandFrameError{HandFrameError::Kind::Truncated, bytes.size()});
  }
  for (std::size_t i = 0; i < kHandMagic.size(); ++i) {
    if (bytes[i] != kHandMagic[i]) {
      return fail(HandFrameError{HandFrameError::Kind::BadMagic, bytes[i]});
    }
  }
  // Undoes the encoder's length code: 0x14 gives 20 / 4 + 1 = 6 blocks. Values that no encoded
  // frame can have are refused before a size is computed from them.
  if (bytes[4] % 4 != 0 || std::size_t{bytes[4]} / 4 + 1 > kMaxBlocks) {
    return fail(HandFrameError{HandFrameError::Kind::BadMagic, bytes[4]});
  }
  if (bytes[5] != kLengthCodeLow) {
    return fail(HandFrameError{HandFrameError::Kind::BadMagic, bytes[5]});
  }
  const std::size_t size = (bytes[4] / 4 + 1) * kBlock;
  if (bytes.size() < size) {
    return fail(HandFrameError{HandFrameError::Kind::Truncated, bytes.size()});
  }
  // The payload is a view into the caller's buffer, valid only as long as that is, and includes
  // the padding: 7 bytes sent come back as 24.
  return HandFrameView{bytes[6], bytes.subspan(8, size - 8), size};
}

std::int32_t angle_to_counts(double radians) {
  // Tested first because NaN compares false with both limits below and would reach the cast, which
  // is undefined for it.
  if (std::isnan(radians)) return 0;
  // std::round rounds halves away from zero; clamping after rounding also covers +-inf.
  const double counts = std::round(radians * kCountsPerRadian);
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  if (counts >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (counts <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(counts);
}

JointCounts encode_joint_targets(const JointAngles& angles) {
  JointCounts counts{};
  for (std::size_t finger = 0; finger < angles.size(); ++finger) {
    for (std::size_t joint = 0; joint < angles[finger].size(); ++joint) {
      std::int32_t value = angle_to_counts(angles[finger][joint]);
      // Joint 0 of fingers 1 to 4 turns the other way on the wire. Negate in unsigned
      // arithmetic: two's complement keeps INT32_MIN as it is.
      if (joint == 0 && finger != 0) {
        // 5 becomes 0xFFFFFFFB, which is -5; a signed negation of INT32_MIN would overflow.
        value = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
      }
      counts[finger][joint] = value;
    }
  }
  return counts;
}

// Layout: byte 0 is 0x01, byte 1 the mode, bytes 2 to 81 the 20 counts finger by finger, low byte
// first, and bytes 82 to 85 the tail.
std::array<std::uint8_t, kPdoPayloadSize> build_pdo_payload(std::uint8_t mode,
                                                            const JointCounts& targets,
                                                            std::int32_t tail) {
  std::array<std::uint8_t, kPdoPayloadSize> payload{};
  payload[0] = 0x01;
  payload[1] = mode;
  std::size_t offset = 2;
  for (const auto& finger : targets) {
    for (std::int32_t count : finger) {
      put_le32(&payload[offset], count);
      offset += 4;
    }
  }
  put_le32(&payload[offset], tail);
  return payload;
}

}  // namespace ovix::hand
