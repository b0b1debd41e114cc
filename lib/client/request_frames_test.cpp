/*
 * Encodes frames from the request builders and compares them with bytes written out by hand, so
 * that a changed field order, integer width or byte order shows up. One table runs each builder
 * through the same checks; the smaller tests spell out a GET frame, the shortest DISCOVER frame
 * and the sizes at which a SET body stops encoding or building. The offsets rest on one layout: 18
 * header bytes, the payload, then two closing bytes.
 */
#include "client/request_frames.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace ovix::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Works on its own copy of the frame. A failed encode is recorded and gives an empty result, which
// the table test's size check catches before any byte is indexed.
Bytes encode(core::Frame frame) {
  std::array<std::uint8_t, 1500> out{};
  auto n = frame.encode(out);
  EXPECT_TRUE(n.has_value());
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n.value_or(0)));
}

Bytes payload_of(const core::Frame& frame) {
  return Bytes(frame.payload().begin(), frame.payload().end());
}

// One request and what its wire form must hold. The checks compare only the low byte of `seq` and
// of the payload's size and expect zeros above them, so both must stay below 256 in a new row.
struct FrameCase {
  std::string name;
  FrameResult frame;
  std::uint8_t type;
  std::uint32_t session;
  std::uint32_t seq;
  std::uint16_t node;
  Bytes payload;
};

TEST(RequestFrames, HeaderFieldsAndPayloadBytes) {
  // Several values are large enough to need more than one varint byte. Port 50123 is 75 + 7 * 128
  // + 3 * 16384, so its groups of seven bits are 4B, 07 and 03, and the high bit on all but the
  // last gives CB 87 03.
  const std::vector<FrameCase> cases = {
      {"discover", build_discover_frame(1, 50123), 0x00, 0, 1, 0, {0x01, 0xCB, 0x87, 0x03}},
      {"hello", build_hello_frame(9, 1000, 3), 0x02, 0, 9, 0, {0x01, 0xE8, 0x07, 0x03}},
      {"heartbeat", build_heartbeat_frame(7, 2, 300), 0x04, 7, 2, 0, {0x01, 0xAC, 0x02}},
      {"disconnect", build_disconnect_frame(7, 3, 0), 0x06, 7, 3, 0, {0x01, 0x00}},
      {"node types",
       build_capability_frame(core::MsgType::NODE_TYPES, 7, 4, 0, 2),
       0x08,
       7,
       4,
       0,
       {0x01, 0x00, 0x02}},
      {"node list",
       build_capability_frame(core::MsgType::NODE_LIST, 7, 5, 128, 0),
       0x0A,
       7,
       5,
       0,
       {0x01, 0x80, 0x01, 0x00}},
      {"time sync",
       build_time_sync_frame(7, 6, 0xFFFFFFFFFFFFFFFFull),
       0x0C,
       7,
       6,
       0,
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"time set negative", build_time_set_frame(7, 8, -3), 0x0E, 7, 8, 0, {0x01, 0x05}},
      {"time set positive", build_time_set_frame(7, 8, 64), 0x0E, 7, 8, 0, {0x01, 0x80, 0x01}},
      {"get", build_get_frame(7, 2, 0, 300), 0x20, 7, 0, 2, {0x01, 0x00, 0xAC, 0x02}},
      {"set",
       build_request_frame(7, 2, 0, 300, Bytes{0xAA, 0xBB}),
       0x22,
       7,
       0,
       2,
       {0x01, 0x00, 0x00, 0x2C, 0x01, 0xAA, 0xBB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.frame.has_value());
    const Bytes wire = encode(*c.frame);
    // Must stop the test on a mismatch, because the lines below index into `wire`.
    ASSERT_EQ(wire.size(), c.payload.size() + 20);
    EXPECT_EQ(wire[0], 0x5A);
    EXPECT_EQ(wire[1], 0x10);
    EXPECT_EQ(wire[2], c.type);
    EXPECT_EQ(wire[3], 0x00);
    EXPECT_EQ(
        Bytes(wire.begin() + 4, wire.begin() + 8),
        (Bytes{static_cast<std::uint8_t>(c.session), static_cast<std::uint8_t>(c.session >> 8),
               static_cast<std::uint8_t>(c.session >> 16),
               static_cast<std::uint8_t>(c.session >> 24)}));
    EXPECT_EQ(wire[8], static_cast<std::uint8_t>(c.seq));
    // Bytes 9 to 11 are the upper part of the sequence number, 12 and 13 the header's zero bytes.
    EXPECT_EQ(Bytes(wire.begin() + 9, wire.begin() + 14), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(wire[14], static_cast<std::uint8_t>(c.node));
    EXPECT_EQ(wire[15], static_cast<std::uint8_t>(c.node >> 8));
    EXPECT_EQ(wire[16], c.payload.size());
    EXPECT_EQ(wire[17], 0);
    EXPECT_EQ(payload_of(*c.frame), c.payload);
  }
}

TEST(RequestFrames, GetExample) {
  const Bytes wire = encode(build_get_frame(7, 2, 0, 300).value());
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 8), (Bytes{0x07, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(wire.begin() + 14, wire.begin() + 16), (Bytes{0x02, 0x00}));
  // Leaves out the two closing bytes; 300 is 44 + 2 * 128, hence AC 02.
  EXPECT_EQ(Bytes(wire.begin() + 18, wire.end() - 2), (Bytes{0x01, 0x00, 0xAC, 0x02}));
}

// A zero port still takes one byte: 18 + 2 + 2 = 22.
TEST(RequestFrames, DiscoverWithReplyPortZeroIs22Bytes) {
  const Bytes wire = encode(build_discover_frame(1, 0).value());
  EXPECT_EQ(wire.size(), 22u);
  EXPECT_EQ(Bytes(wire.begin() + 18, wire.begin() + 20), (Bytes{0x01, 0x00}));
}

TEST(RequestFrames, SetBodyLimits) {
  // Prefix + body above 2048 bytes.
  EXPECT_EQ(build_request_frame(1, 0, 0, 1, Bytes(2044)).error(),
            core::FrameError::PayloadTooLarge);
  // Above the 1500-byte payload buffer.
  EXPECT_EQ(build_request_frame(1, 0, 0, 1, Bytes(1496)).error(),
            core::FrameError::PayloadTooLarge);
  // 1481..1500 bytes build, but no longer encode into a 1500-byte buffer.
  auto big = build_request_frame(1, 0, 0, 1, Bytes(1476));
  // 1476 + 5 = 1481 payload bytes fit the frame's own buffer, but with the 20 bytes around them
  // they need 1501.
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->payload_size(), 1481u);
  std::array<std::uint8_t, 1500> out{};
  EXPECT_EQ(big->encode(out).error(), core::FrameError::BufferTooSmall);
  // The longest body that can be sent, equal to kMaxRequestBody: 1475 + 5 + 20 fills the 1500
  // bytes exactly.
  auto fits = build_request_frame(1, 0, 0, 1, Bytes(1475));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->encode(out).value(), 1500u);
}

}  // namespace
}  // namespace ovix::client
