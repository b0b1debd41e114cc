#include "core/payload.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/compact/compact_impl.hpp"  // instantiates the codec for the test-local records

namespace ovix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct NoFields {};
OVIX_FIELDS(NoFields);

struct OneU16 {
  std::uint16_t value = 0;
};
OVIX_FIELDS(OneU16, value);

TEST(ReplyPrefix, ShortPayloads) {
  const Bytes two = {0x00, 0x00};
  EXPECT_EQ(parse_reply_prefix(two), std::nullopt);
  EXPECT_EQ(read_reply_prefix(two).error(), FrameError::DeserializeError);
  EXPECT_EQ(decode_reply_body<NoFields>(two).error(), FrameError::BufferTooSmall);

  const Bytes three = {0x00, 0x00, 0x10};
  EXPECT_TRUE(decode_reply_body<NoFields>(three));
  EXPECT_EQ(decode_reply_body<OneU16>(three).error(), FrameError::DeserializeError);
}

TEST(ReplyPrefix, FieldsAndBody) {
  const Bytes payload = {0x0E, 0x00, 0x11, 0xAC, 0x02, 0xEE};
  EXPECT_EQ(parse_reply_prefix(payload), (ReplyPrefix{14, 0x11}));
  EXPECT_EQ(read_reply_prefix(payload).value(), (ReplyPrefix{14, 0x11}));
  EXPECT_EQ(decode_reply_body<OneU16>(payload).value().value, 300);
  auto with_rest = decode_reply_body_with_rest<OneU16>(payload);
  ASSERT_TRUE(with_rest);
  EXPECT_EQ(Bytes(with_rest->rest.begin(), with_rest->rest.end()), Bytes{0xEE});
}

TEST(GetReplyPrefix, NeedsFiveBytes) {
  EXPECT_EQ(parse_get_reply_prefix(Bytes{0, 0, 0x10, 0x02}), std::nullopt);
  const Bytes five = {0x03, 0x00, 0x10, 0x02, 0x01};
  EXPECT_EQ(parse_get_reply_prefix(five), (GetReplyPrefix{3, 0x10, 0x0102}));
}

TEST(RequestPrefix, FixedAndCompactForms) {
  RequestPrefix prefix{1, 0, 0x0102};
  Bytes out(8, 0xEE);
  EXPECT_EQ(write_request_prefix(prefix, out), 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x01, 0x00, 0x00, 0x02, 0x01}));
  EXPECT_EQ(compact_to_bytes(prefix), (Bytes{0x01, 0x00, 0x82, 0x02}));
  Bytes compact(4);
  EXPECT_EQ(encode_payload(prefix, compact).value(), 4u);
  EXPECT_EQ(decode_payload<RequestPrefix>(compact).value(), prefix);
}

TEST(StreamPrefix, FixedOutgoingCompactIncoming) {
  Bytes out(10);
  EXPECT_EQ(write_stream_prefix({7, 1}, out), 10u);
  EXPECT_EQ(out, (Bytes{0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  const Bytes received = {0x07, 0xAC, 0x02, 0x55};
  auto decoded = decode_payload_with_rest<StreamPrefix>(received);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, (StreamPrefix{7, 300}));
  EXPECT_EQ(decoded->rest.size(), 1u);
}

Bytes discover_payload(const DeviceIdentity& identity) {
  Bytes payload = {0x00, 0x00, 0x10};
  compact_append(identity, payload);
  return payload;
}

DeviceIdentity sample_identity() {
  DeviceIdentity id;
  id.identity_word = 0x0203;
  id.version_numbers = {1, 4, 12};
  id.port = 50000;
  const std::string_view serial = "SIM-0001";
  std::copy(serial.begin(), serial.end(), id.serial_number.begin());
  id.ipv4 = {192, 168, 1, 20};
  return id;
}

TEST(DiscoverReply, IdentityAndHandSide) {
  const DeviceIdentity id = sample_identity();
  Bytes payload = discover_payload(id);
  // u16 varint (2) + 3 + varint 50000 (3) + 16 + 4
  EXPECT_EQ(payload.size(), 3u + 2 + 3 + 3 + 16 + 4);

  auto without_side = parse_discover_reply(payload);
  ASSERT_TRUE(without_side);
  EXPECT_EQ(without_side->identity, id);
  EXPECT_EQ(without_side->version, 0x10);
  EXPECT_EQ(without_side->hand_side, std::nullopt);

  payload.push_back(2);
  EXPECT_EQ(parse_discover_reply(payload)->hand_side, 2);

  EXPECT_EQ(parse_discover_reply(Bytes{0, 0}).error(), FrameError::DeserializeError);
  EXPECT_EQ(parse_discover_reply(Bytes{0, 0, 0x10, 0x01}).error(), FrameError::DeserializeError);
}

TEST(DeviceAddress, Text) {
  DeviceIdentity id = sample_identity();
  EXPECT_EQ(device_address_text(id), "192.168.1.20:50000");
  id.port = 0;
  EXPECT_EQ(device_address_text(id), std::nullopt);
}

TEST(FragmentCount, RoundsUp) {
  EXPECT_EQ(fragment_count(0, 1024), 1u);
  EXPECT_EQ(fragment_count(1024, 1024), 1u);
  EXPECT_EQ(fragment_count(1025, 1024), 2u);
  EXPECT_EQ(fragment_count(64 * 1024, 1024), 64u);
}

}  // namespace
}  // namespace ovix::core
