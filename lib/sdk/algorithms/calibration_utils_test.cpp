/*
 * Checks the calibration helpers against tables of input and expected result, one loop per table.
 * Each failure prints the input or the captured log, so the row at fault can be found. The rows
 * concentrate on the borders: white space, letter case, names that trim to nothing, unknown bytes
 * and wrong reply lengths.
 */
#include "sdk/algorithms/calibration_utils.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"

namespace ovix::sdk::algorithms {
namespace {

TEST(CalibrationUtils, HandProfilesReadExactlyAfterTrimming) {
  struct Case {
    std::string_view text;
    // No value means that the name must be refused.
    std::optional<bool> second_generation;
  };
  const Case cases[] = {{"ovixhand", false},         {"ovixhand2", true},
                        {" \tovixhand2\n ", true},   {"OvixHand2", std::nullopt},
                        {"ovixhand3", std::nullopt}, {"", std::nullopt},
                        {"ovix hand", std::nullopt}};
  for (const Case& c : cases) {
    auto r = parse_hand_profile("hand_profile", 0x4109, c.text);
    if (c.second_generation) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.second_generation) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().field, "hand_profile");
    EXPECT_EQ(r.error().code, 0x4109);
    // The message must quote the text as the caller gave it, before any trimming.
    EXPECT_EQ(r.error().message, "Invalid hand_profile \"" + std::string(c.text) +
                                     "\"; expected ovixhand or ovixhand2");
  }
}

TEST(CalibrationUtils, PoseNamesBecomeFileNameComponents) {
  struct Case {
    std::string_view pose, component;
  };
  // The rows cover both orders of nesting: in "._x_." the dots are outside and both kinds go,
  // while "_.._" is left with ".." and falls back to "pose". "é" is all underscores after
  // replacement and so trims to nothing.
  const Case cases[] = {{"Palm Up/1", "Palm_Up_1"},
                        {"...", "pose"},
                        {"", "pose"},
                        {"_a_", "a"},
                        {"._x_.", "x"},
                        {"a-b.c_d", "a-b.c_d"},
                        {"..a..", "a"},
                        {"_.._", "pose"},
                        {"é", "pose"},
                        {"fist (tight)", "fist__tight"}};
  for (const Case& c : cases) EXPECT_EQ(pose_file_component(c.pose), c.component) << c.pose;
}

TEST(CalibrationUtils, HandednessBytesAndTheirWarning) {
  struct Case {
    std::optional<std::uint8_t> value;
    std::uint8_t handedness;
    // Null means that nothing at all may be logged for this value.
    const char* warning;
  };
  const Case cases[] = {
      {std::nullopt, 2, nullptr},
      {1, 0, nullptr},
      {2, 1, nullptr},
      {0, 2, "device reported unknown handedness value 0, treating as unknown"},
      {255, 2, "device reported unknown handedness value 255, treating as unknown"}};
  for (const Case& c : cases) {
    // A new capture for each row, so a warning from an earlier value cannot count toward this one.
    test::LogCapture logs;
    EXPECT_EQ(handedness_from_device(c.value), c.handedness);
    if (c.warning) {
      EXPECT_EQ(logs.count(c.warning), 1u) << logs.all();
    } else {
      EXPECT_TRUE(logs.all().empty()) << logs.all();
    }
  }
  EXPECT_EQ(resource_path("imu_mount", "meta"), "imu_mount/meta");
}

TEST(CalibrationUtils, SixByteRepliesOfTheUpgradeFlow) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes reply;
    std::optional<SixByteReply> decoded;
  };
  // Kind 0 may carry any value up to the full 32 bits; in the refused rows one byte at a time
  // breaks a rule, such as a high byte set for kind 3.
  const Case cases[] = {
      {{2, 0, 0x78, 0x56, 0x34, 0x12}, SixByteReply{0, 0x12345678}},  // little-endian
      {{2, 0, 0, 0, 0, 0}, SixByteReply{0, 0}},
      {{2, 0, 0xFF, 0xFF, 0xFF, 0xFF}, SixByteReply{0, 0xFFFFFFFF}},
      {{2, 1, 0, 0, 0, 0}, SixByteReply{1, 0}},
      {{2, 2, 0, 0, 0, 0}, SixByteReply{2, 0}},
      {{2, 3, 0, 0, 0, 0}, SixByteReply{3, 0}},
      {{2, 1, 5, 0, 0, 0}, std::nullopt},  // kinds 1 to 3 carry no value
      {{2, 3, 0, 0, 0, 0x80}, std::nullopt},
      {{2, 4, 0, 0, 0, 0}, std::nullopt},  // no such kind
      {{2, 0xFF, 0, 0, 0, 0}, std::nullopt},
      {{1, 0, 0, 0, 0, 0}, std::nullopt},  // byte 0 is not 2
      {{0, 0, 0, 0, 0, 0}, std::nullopt},
      {{0xFF, 1, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_six_byte_reply(c.reply), c.decoded) << ::testing::PrintToString(c.reply);
  }
  // Every other length, also when the first six bytes would be a good reply.
  const Bytes good = {2, 1, 0, 0, 0, 0, 0, 0};
  // The lengths 7 and 8 begin with a valid kind 1 reply, which shows that extra bytes are refused
  // and not ignored.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u}) {
    EXPECT_FALSE(decode_six_byte_reply(std::span(good.data(), n))) << n << " bytes";
  }
  EXPECT_FALSE(decode_six_byte_reply(Bytes(64, 0))) << "64 bytes";
}

}  // namespace
}  // namespace ovix::sdk::algorithms
