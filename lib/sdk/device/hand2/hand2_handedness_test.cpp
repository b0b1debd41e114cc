// The hand's side: the "handedness" reading's codes, and the simulated hand's reading, its
// discovery reply and its hardware information naming the side of its serial number.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/testing/connected_sim.hpp"

namespace ovix::sdk {
namespace {

TEST(Hand2Handedness, OnlyOneAndTwoNameASide) {
  struct Row {
    std::uint16_t value;
    std::optional<HandSide> side;
  };
  const Row rows[] = {{1, HandSide::Left}, {2, HandSide::Right}, {0, std::nullopt},
                      {3, std::nullopt},   {258, std::nullopt},  {65535, std::nullopt}};
  for (const Row& row : rows) {
    auto side = hand_side_of_handedness(row.value);
    if (row.side) {
      ASSERT_TRUE(side) << row.value;
      EXPECT_EQ(*side, *row.side) << row.value;
      continue;
    }
    ASSERT_FALSE(side) << row.value;
    // The value as read: 258 is not shown as its low byte 2 ("right").
    EXPECT_EQ(side.error().message(),
              "device reports no left/right side (handedness=" + std::to_string(row.value) +
                  "; 0=generic, 1=left, 2=right)");
  }
}

TEST(Hand2Handedness, TheSimulatedHandNamesTheSideOfItsSerialNumber) {
  struct Row {
    const char* sn;
    HandSide side;
    const char* text;
    std::uint8_t code;
  };
  const Row rows[] = {{"ZH2J000000000031", HandSide::Left, "left", 1},
                      {"ZH2K000000000032", HandSide::Right, "right", 2},
                      {"SIM-HAND-0001", HandSide::Right, "right", 2}};  // no side letter
  for (const Row& row : rows) {
    testing::ConnectedSim sim("hand2", {"--sn", row.sn});
    ASSERT_TRUE(sim.device) << row.sn << ": " << sim.error;
    auto side = read_handedness(*sim.device);
    ASSERT_TRUE(side) << row.sn << ": " << side.error().message();
    EXPECT_EQ(*side, row.side) << row.sn;
    // The side the discovery reply announced agrees.
    EXPECT_EQ(sim.device->hand_side(), std::optional<std::string_view>(row.text)) << row.sn;
    // The client's hardware information keeps the reading's first byte.
    auto hardware = sim.device->hardware_version();
    ASSERT_TRUE(hardware) << row.sn << ": " << hardware.error().message();
    EXPECT_TRUE(hardware->has_handedness) << row.sn;
    EXPECT_EQ(hardware->handedness, row.code) << row.sn;
  }
}

}  // namespace
}  // namespace ovix::sdk
