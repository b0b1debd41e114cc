#pragma once

// A device's DISCOVER answer, encoded, for the stand-ins of a device that tests put on loopback.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/frame.hpp"

namespace ovix::test {

/// What a DISCOVER answer says; the defaults are a second-generation hand on firmware 2.7.1
/// that names no endpoint (port 0: its answer's source is its address).
struct ReplySpec {
  std::uint16_t status = 0;
  std::uint16_t device_type = 2;
  std::array<std::uint8_t, 3> fw{2, 7, 1};
  std::uint16_t port = 0;
  std::vector<std::uint8_t> serial = {'Z', 'H', '2', 'J', '0', '0', '0', '1'};
  std::array<std::uint8_t, 4> ip{0, 0, 0, 0};
  std::optional<std::uint8_t> hand;
  core::MsgType type = core::MsgType::DISCOVER_RESP;
  std::uint32_t seq = 1;  ///< the number of the request it answers
};

inline void append_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

/// The answer as a frame on the wire.
inline std::vector<std::uint8_t> reply_frame(const ReplySpec& s) {
  std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(s.status),
                                       static_cast<std::uint8_t>(s.status >> 8), 0};
  append_varint(payload, s.device_type);
  payload.insert(payload.end(), s.fw.begin(), s.fw.end());
  append_varint(payload, s.port);
  std::vector<std::uint8_t> serial = s.serial;
  serial.resize(16, 0);
  payload.insert(payload.end(), serial.begin(), serial.end());
  payload.insert(payload.end(), s.ip.begin(), s.ip.end());
  if (s.hand) payload.push_back(*s.hand);
  core::Frame frame;
  frame.header.msg_type = s.type;
  frame.header.seq = s.seq;
  EXPECT_TRUE(frame.set_payload(payload));
  std::array<std::uint8_t, 1500> out{};
  const auto n = frame.encode(out).value();
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace ovix::test
