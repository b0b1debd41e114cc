/*
 * Checks the glove codec against literal bytes and against the CRC function it uses. Replies are
 * built with the request encoder, by putting the status byte in front of the payload, and are then
 * parsed back whole, corrupted, shortened or with a rewritten length field. The final test covers
 * the search for a frame start in a byte stream.
 */
#include "hand/protocol/glove.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/crc16.hpp"

namespace ovix::hand {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(GloveFrame, GetHandednessWithSequenceZero) {
  auto frame = encode_glove_frame(kGloveGetHandedness, 0, {});
  ASSERT_TRUE(frame);
  // An empty payload leaves the 10 bytes of overhead, hence length 0A 00. The expected CRC is
  // 0x24FE, stored low byte first.
  EXPECT_EQ(*frame, (Bytes{0xAA, 0x56, 0x0A, 0x00, 0x03, 0x01, 0x00, 0x00, 0xFE, 0x24}));
}

TEST(GloveFrame, LayoutWithPayload) {
  Bytes payload{0x10, 0x20, 0x30};
  // The two bytes of the sequence differ, so a swapped byte order would be noticed.
  auto frame = encode_glove_frame(0x0301, 0xBEEF, payload);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 13u);
  EXPECT_EQ((Bytes(frame->begin(), frame->begin() + 11)),
            (Bytes{0xAA, 0x56, 13, 0, 0x01, 0x03, 0xEF, 0xBE, 0x10, 0x20, 0x30}));
  // Nine bytes from offset 2: length, command and sequence at two bytes each, plus the three
  // payload bytes.
  const std::uint16_t crc = base::crc16_ibm3740(std::span(*frame).subspan(2, 9));
  EXPECT_EQ((*frame)[11], crc & 0xFF);
  EXPECT_EQ((*frame)[12], crc >> 8);
}

TEST(GloveFrame, PayloadLimit) {
  auto largest = encode_glove_frame(1, 2, Bytes(500, 0x5A));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 510u);
  // 510 is 0x01FE, so both bytes of the length field are in use.
  EXPECT_EQ((*largest)[2], 0xFE);
  EXPECT_EQ((*largest)[3], 0x01);

  struct Case {
    std::size_t size;
    std::string text;
  };
  // The error value is the low 16 bits of the payload length, so 65537 is reported as 1.
  for (const Case& c :
       {Case{501, "bad frame length field: 501"}, Case{65537, "bad frame length field: 1"}}) {
    auto frame = encode_glove_frame(1, 2, Bytes(c.size));
    ASSERT_FALSE(frame) << c.size;
    EXPECT_EQ(frame.error().kind, GloveFrameError::Kind::BadLength);
    EXPECT_EQ(to_string(frame.error()), c.text);
  }
}

TEST(GloveFrame, ErrorTexts) {
  EXPECT_EQ(to_string({GloveFrameError::Kind::Truncated, 7}), "frame truncated (7 bytes)");
  EXPECT_EQ(to_string({GloveFrameError::Kind::BadLength, 9}), "bad frame length field: 9");
  EXPECT_EQ(to_string({GloveFrameError::Kind::BadCrc}), "bad CRC");
}

// A reply as the glove sends it: glove framing, status byte, then the reply payload.
Bytes reply_frame(std::uint16_t command, std::uint16_t sequence, std::uint8_t status,
                  const Bytes& payload) {
  // The status takes one of the 500 payload bytes, which leaves 499 for the reply payload; a
  // longer one makes the encoder fail, and the result is dereferenced without a check.
  Bytes body{status};
  body.insert(body.end(), payload.begin(), payload.end());
  return *encode_glove_frame(command, sequence, body);
}

TEST(GloveReply, ParsesCommandSequenceStatusAndPayload) {
  Bytes frame = reply_frame(0x0101, 7, 0, {1, 2, 3});
  frame.push_back(0xAA);  // next frame's start is left alone
  auto reply = decode_glove_reply(frame);
  ASSERT_TRUE(reply) << to_string(reply.error());
  EXPECT_EQ(reply->command, 0x0101);
  EXPECT_EQ(reply->sequence, 7);
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(Bytes(reply->payload.begin(), reply->payload.end()), (Bytes{1, 2, 3}));
  EXPECT_TRUE(reply->crc_valid);
  // Overhead 10, status 1 and payload 3 make 14, although the input holds 15 bytes.
  EXPECT_EQ(reply->size, 14u);
}

TEST(GloveReply, CorruptCrcIsAVerdictForParseAndAnErrorForDecode) {
  Bytes frame = reply_frame(0x0103, 1, 0, {0x01});
  // Offset 9 is the payload byte, after the status at 8; the stored CRC stays as it was and no
  // longer matches.
  frame[9] ^= 0xFF;
  auto parsed = parse_glove_reply(frame);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->crc_valid);
  auto decoded = decode_glove_reply(frame);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(to_string(decoded.error()), "bad CRC");
}

TEST(GloveReply, RejectsShortAndOversizedFrames) {
  Bytes good = reply_frame(0x0103, 1, 0, {0x01});  // 12 bytes
  // Rewrites the length alone and leaves the CRC stale, which does not matter because these
  // lengths are rejected before the CRC is computed.
  auto with_length = [&](std::uint16_t length) {
    Bytes b = good;
    b[2] = static_cast<std::uint8_t>(length);
    b[3] = static_cast<std::uint8_t>(length >> 8);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  std::vector<Case> cases{
      {"empty", {}, "frame truncated (0 bytes)"},
      {"no length field", {0xAA, 0x56, 0x0C}, "frame truncated (3 bytes)"},
      {"shorter than its length", Bytes(good.begin(), good.end() - 1),
       "frame truncated (11 bytes)"},
      {"length without status byte", with_length(10), "bad frame length field: 10"},
      {"length zero", with_length(0), "bad frame length field: 0"},
      {"length over 510", with_length(511), "bad frame length field: 511"},
      {"length 65535", with_length(65535), "bad frame length field: 65535"},
  };
  for (const Case& c : cases) {
    auto reply = parse_glove_reply(c.bytes);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(to_string(reply.error()), c.error) << c.name;
  }
}

TEST(GloveReply, FindMagic) {
  EXPECT_EQ(find_glove_magic(Bytes{}), std::nullopt);
  EXPECT_EQ(find_glove_magic(Bytes{1, 2, 0x56}), std::nullopt);
  // The AA at offset 1 is followed by 55 and is passed over; the real start is at 3.
  EXPECT_EQ(find_glove_magic(Bytes{1, 0xAA, 0x55, 0xAA, 0x56}), 3u);
  EXPECT_EQ(find_glove_magic(Bytes{1, 2, 0xAA}), 2u);
}

}  // namespace
}  // namespace ovix::hand
