/*
 * Checks how serial numbers map to a kind and a side, and how the filters use both. The first test
 * runs a table of serials through the two lookups, and the second combines wanted kinds and sides.
 */
#include "commands/common/device_kind.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

TEST(DeviceKind, SerialPrefixesAndSides) {
  struct Case {
    const char* serial;
    std::optional<DeviceKind> kind;
    std::optional<HandSide> side;
  };
  const auto glove = DeviceKind{1, 1};
  const auto hand2 = DeviceKind{1, 2};
  const auto hand1 = DeviceKind{1, 3};
  // The prefix is case-sensitive but the side does not need it, so "zh2K0001" has a side and no
  // kind. 'E' means Left only after the glove prefix: "ZG1E0001" has a side, "ZH2E0001" none.
  // "ZH2" is long enough for a kind and too short for a side.
  const Case cases[] = {
      {"ZG1E0001", glove, HandSide::Left},
      {"ZG1F0001", glove, HandSide::Right},
      {"ZG1J0001", glove, HandSide::Left},
      {"ZH2K0001", hand2, HandSide::Right},
      {"ZH2E0001", hand2, std::nullopt},
      {"ZH1J", hand1, HandSide::Left},
      {"zh2K0001", std::nullopt, HandSide::Right},
      {"SIM-0001", kSimulatedHand, std::nullopt},
      {"ZH2", hand2, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_kind_from_serial(c.serial), c.kind) << c.serial;
    EXPECT_EQ(handedness_from_serial(c.serial), c.side) << c.serial;
  }
  EXPECT_EQ(device_kind_name(2), "ovix_hand_2");
  // No table row has code 9.
  EXPECT_EQ(device_kind_name(9), "unknown");
  EXPECT_EQ(debug_name(HandSide::Right), "Right");
}

TEST(DeviceKind, Filters) {
  const auto hand2 = DeviceKind{1, 2};
  EXPECT_TRUE(device_matches_filters("ZH2K0001", std::nullopt, std::nullopt));
  EXPECT_TRUE(device_matches_filters("ZH2K0001", HandSide::Right, hand2));
  EXPECT_FALSE(device_matches_filters("ZH2K0001", HandSide::Left, std::nullopt));
  EXPECT_FALSE(device_matches_filters("ZG1K0001", std::nullopt, hand2));
  // 'X' gives no side, and a serial without one fails a wanted side instead of passing as
  // undecided.
  EXPECT_FALSE(device_matches_filters("ZH2X0001", HandSide::Left, std::nullopt));
  EXPECT_TRUE(device_matches_filters("SIM-0001", std::nullopt, kSimulatedHand));
  EXPECT_FALSE(device_matches_filters("XX-1", std::nullopt, hand2));
}

}  // namespace
}  // namespace ovix::cli
