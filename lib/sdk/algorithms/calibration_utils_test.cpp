#include "sdk/algorithms/calibration_utils.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace ovix::sdk::algorithms {
namespace {

TEST(CalibrationUtils, HandProfilesReadExactlyAfterTrimming) {
  struct Case {
    std::string_view text;
    std::optional<bool> second_generation;
  };
  const Case cases[] = {{"ovixhand", false},  {"ovixhand2", true}, {" \tovixhand2\n ", true},
                        {"OvixHand2", std::nullopt}, {"ovixhand3", std::nullopt}, {"", std::nullopt},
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
    EXPECT_EQ(r.error().message,
              "Invalid hand_profile \"" + std::string(c.text) + "\"; expected ovixhand or ovixhand2");
  }
}

TEST(CalibrationUtils, PoseNamesBecomeFileNameComponents) {
  struct Case {
    std::string_view pose, component;
  };
  const Case cases[] = {{"Palm Up/1", "Palm_Up_1"}, {"...", "pose"},   {"", "pose"},
                        {"_a_", "a"},               {"._x_.", "x"},    {"a-b.c_d", "a-b.c_d"},
                        {"..a..", "a"},             {"_.._", "pose"},    {"é", "pose"},
                        {"fist (tight)", "fist__tight"}};
  for (const Case& c : cases) EXPECT_EQ(pose_file_component(c.pose), c.component) << c.pose;
}

TEST(CalibrationUtils, HandednessBytesAndTheirWarning) {
  struct Case {
    std::optional<std::uint8_t> value;
    std::uint8_t handedness;
    const char* warning;
  };
  const Case cases[] = {{std::nullopt, 2, nullptr},
                        {1, 0, nullptr},
                        {2, 1, nullptr},
                        {0, 2, "device reported unknown handedness value 0, treating as unknown"},
                        {255, 2, "device reported unknown handedness value 255, treating as unknown"}};
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace ovix::sdk::algorithms
