/*
 * Checks the hand frame codec from both sides: encoded frames are compared with literal bytes,
 * decoded ones with the payload that went in, and damaged ones with the expected error text. The
 * joint target tests pin rounding, clamping and negation of the angle conversion. The last test
 * runs the whole path, from angles through counts and PDO payload to the finished frame, so a
 * change in one stage shows up there as a changed byte.
 */
#include "hand/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace ovix::hand {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Zero payload bytes plus 10 fit one block, so the length code is (1 - 1) * 1024 + 160 = 0x00A0,
// sent high byte first as 00 A0.
TEST(HandFrame, EmptyPayloadIsOneBlock) {
  auto frame = encode_hand_frame(kPdoCommand, {});
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame,
            (Bytes{0xAA, 0x55, 0x00, 0xA0, 0x00, 0xA0, 0x11, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HandFrame, SizeIsSmallestBlockMultipleHoldingPayloadPlusTen) {
  struct Case {
    std::size_t payload;
    std::size_t size;
    std::uint8_t byte4;
  };
  // The sizes sit on both sides of block borders: 6 + 10 = 16 still fits one block, while 7 + 10 =
  // 17 needs two. Byte 4 is 4 * (B - 1), so 86 + 10 = 96 bytes is six blocks and gives 20 = 0x14.
  for (const Case& c : {Case{0, 16, 0x00}, Case{6, 16, 0x00}, Case{7, 32, 0x04}, Case{22, 32, 0x04},
                        Case{23, 48, 0x08}, Case{86, 96, 0x14}, Case{502, 512, 0x7C}}) {
    Bytes payload(c.payload);
    // Counting from 1 keeps the small payloads free of zeros, so payload and padding can be told
    // apart; the values wrap to 0 at index 255 in the 502-byte case.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    auto frame = encode_hand_frame(0x42, payload);
    ASSERT_TRUE(frame) << c.payload;
    ASSERT_EQ(frame->size(), c.size) << c.payload;
    EXPECT_EQ((*frame)[4], c.byte4) << c.payload;
    EXPECT_EQ((*frame)[5], 0xA0);
    EXPECT_EQ((*frame)[6], 0x42);
    EXPECT_EQ((*frame)[7], 0x00);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame->begin() + 8));
    // At least two zero bytes always follow the payload.
    for (std::size_t i = 8 + c.payload; i < frame->size(); ++i) EXPECT_EQ((*frame)[i], 0) << i;
    // The 10 extra bytes are the 8-byte header and these two; 502 is the tightest case, 512 - 8 -
    // 502 = 2.
    EXPECT_GE(frame->size() - 8 - c.payload, 2u);
  }
}

TEST(HandFrame, RefusesPayloadOver502Bytes) {
  // One byte over the limit; the error carries the rejected length, not the limit.
  Bytes payload(503);
  auto frame = encode_hand_frame(kPdoCommand, payload);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), (HandFrameError{HandFrameError::Kind::TooLong, 503}));
  EXPECT_EQ(to_string(frame.error()), "TooLong(503)");
}

TEST(HandFrame, ErrorTextsAreVariantWithValue) {
  EXPECT_EQ(to_string({HandFrameError::Kind::Truncated, 15}), "Truncated(15)");
  // Values print in decimal, so the byte 0xAB reads as 171.
  EXPECT_EQ(to_string({HandFrameError::Kind::BadMagic, 0xAB}), "BadMagic(171)");
}

TEST(HandFrame, DecodeReadsWhatEncodeWrote) {
  Bytes payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto frame = encode_hand_frame(0x23, payload);
  ASSERT_TRUE(frame);
  Bytes stream = *frame;
  stream.push_back(0xAA);  // the start of the next frame is not consumed
  auto view = decode_hand_frame(stream);
  ASSERT_TRUE(view) << to_string(view.error());
  EXPECT_EQ(view->command, 0x23);
  EXPECT_EQ(view->size, 32u);
  // The body is the whole frame after the header, 32 - 8 = 24 bytes: the 10 payload bytes and 14
  // of padding. A receiver has to know the payload length from elsewhere.
  ASSERT_EQ(view->body.size(), 24u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), view->body.begin()));
}

TEST(HandFrame, DecodeRejectsShortAndCorruptInput) {
  Bytes good = *encode_hand_frame(0x11, Bytes(20));  // 32 bytes, byte 4 = 0x04
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // Each call damages one byte of a fresh copy, so the cases stay independent.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Byte 4 = 0x80 would announce 33 blocks, far more than the 32 bytes present, yet BadMagic is
  // expected: the block code has to be judged before the announced size is compared with the
  // input. The 31-byte case has a valid code for 32 bytes and therefore ends as Truncated.
  std::vector<Case> cases{
      {"empty", {}, "Truncated(0)"},
      {"under one block", Bytes(good.begin(), good.begin() + 15), "Truncated(15)"},
      {"under announced blocks", Bytes(good.begin(), good.begin() + 31), "Truncated(31)"},
      {"magic 0", with(0, 0xAB), "BadMagic(171)"},
      {"magic 1", with(1, 0x56), "BadMagic(86)"},
      {"magic 3", with(3, 0x00), "BadMagic(0)"},
      {"block code not a multiple of 4", with(4, 0x05), "BadMagic(5)"},
      {"more than 32 blocks", with(4, 0x80), "BadMagic(128)"},
      {"length code low byte", with(5, 0xA1), "BadMagic(161)"},
  };
  for (const Case& c : cases) {
    auto view = decode_hand_frame(c.bytes);
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(to_string(view.error()), c.error) << c.name;
  }
}

TEST(JointTargets, AngleToCountsTable) {
  constexpr double pi = std::numbers::pi;
  struct Case {
    double radians;
    std::int32_t counts;
  };
  // Pi gives 1073741823.5 counts, which rounds up to 1073741824. An angle of 7.0 is more than a
  // full turn and lands near 2392478463, beyond the 32-bit range, so it clamps. The clamp is
  // asymmetric: -2 pi gives -2147483647, and only larger negative angles reach the minimum.
  for (const Case& c :
       {Case{0.0, 0}, Case{pi, 1073741824}, Case{2 * pi, 2147483647}, Case{-2 * pi, -2147483647},
        Case{7.0, 2147483647}, Case{-7.0, std::numeric_limits<std::int32_t>::min()},
        Case{std::numeric_limits<double>::infinity(), 2147483647},
        Case{-std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::min()},
        Case{std::nan(""), 0}, Case{1.0, 341782638}, Case{-1.0, -341782638},
        // Exactly half a count rounds away from zero.
        Case{0.5 / kCountsPerRadian, 1}, Case{-0.5 / kCountsPerRadian, -1}}) {
    EXPECT_EQ(angle_to_counts(c.radians), c.counts) << c.radians;
  }
}

TEST(JointTargets, FactorIsOneTurnOverTwoPi) {
  // Compared exactly, without a tolerance, so the literal must be the same double as the quotient.
  EXPECT_EQ(kCountsPerRadian, 2147483647.0 / (2 * std::numbers::pi));
}

TEST(JointTargets, JointZeroOfFingersOneToFourIsNegated) {
  JointAngles angles{};
  for (auto& finger : angles) finger = {1.0, 1.0, 1.0, 1.0};
  JointCounts counts = encode_joint_targets(angles);
  for (std::size_t finger = 0; finger < 5; ++finger) {
    for (std::size_t joint = 0; joint < 4; ++joint) {
      // Finger 0 keeps its sign on joint 0, and joints 1 to 3 keep theirs on the five fingers.
      const bool negated = joint == 0 && finger != 0;
      EXPECT_EQ(counts[finger][joint], negated ? -341782638 : 341782638) << finger << "/" << joint;
    }
  }
}

TEST(JointTargets, NegatingTheMinimumKeepsIt) {
  JointAngles angles{};
  // The minimum has no positive counterpart in 32 bits, so negation wraps back to it; the maximum
  // has one and becomes -2147483647. Clamping comes before negation.
  angles[2][0] = -100.0;  // clamps to INT32_MIN
  angles[3][0] = 100.0;   // clamps to INT32_MAX
  JointCounts counts = encode_joint_targets(angles);
  EXPECT_EQ(counts[2][0], std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(counts[3][0], -2147483647);
}

TEST(PdoPayload, LayoutIsMarkerModeCountsTail) {
  JointCounts counts{};
  for (std::size_t f = 0; f < 5; ++f) {
    // Numbers the targets 1 to 20 in finger-major order, so a swapped finger and joint index would
    // show as a wrong value.
    for (std::size_t j = 0; j < 4; ++j) counts[f][j] = static_cast<std::int32_t>(f * 4 + j + 1);
  }
  // Replaces the 20th count with a negative one to check sign bytes; the loop below therefore
  // stops after 19.
  counts[4][3] = -2;
  auto payload = build_pdo_payload(2, counts, 0x01020304);
  EXPECT_EQ(payload[0], 0x01);
  EXPECT_EQ(payload[1], 0x02);
  for (std::size_t i = 0; i < 19; ++i) {
    // Counts start after marker and mode and take four bytes each; i = 18 reads offsets 74 to 77,
    // and the last count starts at 78.
    const std::size_t at = 2 + 4 * i;
    EXPECT_EQ(payload[at], i + 1) << i;
    EXPECT_EQ(payload[at + 1], 0);
    EXPECT_EQ(payload[at + 2], 0);
    EXPECT_EQ(payload[at + 3], 0);
  }
  EXPECT_EQ((std::vector<std::uint8_t>(payload.begin() + 78, payload.end())),
            (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01}));
}

TEST(PdoPayload, FrameIs96BytesWithLengthCode14A0) {
  JointAngles angles{};
  angles[0][0] = std::numbers::pi;
  angles[1][0] = 1.0;
  // Finger 0 joint 0 stays positive and finger 1 joint 0 is negated on the way, so the expected
  // bytes cover both signs.
  auto payload = build_pdo_payload(2, encode_joint_targets(angles), 0);
  auto frame = encode_hand_frame(kPdoCommand, payload);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 96u);
  EXPECT_EQ((Bytes(frame->begin(), frame->begin() + 16)),
            (Bytes{0xAA, 0x55, 0x00, 0xA0, 0x14, 0xA0, 0x11, 0x00,  // header
                   0x01, 0x02,                                      // marker, mode
                   0x00, 0x00, 0x00, 0x40,                          // pi: 1073741824
                   0x00, 0x00}));
  // Finger 1 joint 0 at payload offset 2 + 16: -341782638 = 0xEBA0CF92.
  EXPECT_EQ((Bytes(frame->begin() + 26, frame->begin() + 30)), (Bytes{0x92, 0xCF, 0xA0, 0xEB}));
  // The payload ends at 8 + 86 = 94, which leaves two padding bytes.
  for (std::size_t i = 8 + kPdoPayloadSize; i < 96; ++i) EXPECT_EQ((*frame)[i], 0);
}

}  // namespace
}  // namespace ovix::hand
