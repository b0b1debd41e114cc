#pragma once

// Encoded wire frames for tests of the transports and readers.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/frame.hpp"

namespace ovix::test {

/// A frame of `type` numbered `seq`, carrying `payload_size` bytes of `fill`, encoded.
inline std::vector<std::uint8_t> encoded_frame(core::MsgType type, std::uint32_t seq,
                                               std::size_t payload_size, std::uint8_t fill) {
  core::Frame frame;
  frame.header.msg_type = type;
  frame.header.seq = seq;
  EXPECT_TRUE(frame.set_payload(std::vector<std::uint8_t>(payload_size, fill)));
  std::array<std::uint8_t, 1600> out{};
  const auto n = frame.encode(out).value();
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace ovix::test
