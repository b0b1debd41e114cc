/*
 * Checks the rules for raising a code by part, then follows a registered set through raising,
 * clearing, replacement and removal.
 */
#include "sdk/device/glove/health_codes.hpp"

#include <gtest/gtest.h>

namespace ovix::sdk {
namespace {

// Gives (part, code) pairs in the snapshot's own order, without sorting them.
std::vector<std::pair<int, int>> active(const std::shared_ptr<SdkRaisedCodes>& codes) {
  std::vector<std::pair<int, int>> out;
  for (const auto& c : codes->snapshot(SdkRaisedCodes::Clock::now())) {
    out.emplace_back(c.component_id, c.code);
  }
  return out;
}

TEST(GloveHealthCodes, WhichCodesMayBeRaisedWhere) {
  struct Case {
    int part;
    std::uint16_t code;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {20, 0x0003, ""},
      {24, 0x0003, ""},
      {19, 0x0003, "0x0003 may not be raised on part 19"},
      {25, 0x0003, "0x0003 may not be raised on part 25"},
      {3, 0x2001, ""},
      {3, 0x0102, "0x0102 is not an SDK-raised code"},   // a firmware code of the catalog
      {20, 0x00AB, "0x00AB is not an SDK-raised code"},  // in no catalog
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto checked = check_sdk_raised_code(static_cast<std::uint8_t>(c.part), c.code);
    EXPECT_EQ(checked ? std::string() : to_string(checked.error()), c.error);
  }
}

TEST(GloveHealthCodes, RaiseAndClearReachTheSetRegisteredByDeviceNameThroughTheSerial) {
  auto codes = register_sdk_raised_codes("glove-health-1", "SN-HEALTH-1");
  HealthCodeHandle handle = health_code_handle("SN-HEALTH-1");
  ASSERT_FALSE(handle.empty());
  ASSERT_TRUE(raise_part_code(handle, 21, 0x0003));
  ASSERT_TRUE(raise_part_code(handle, 21, 0x0003));  // twice is once
  ASSERT_TRUE(raise_part_code(handle, 20, 0x0003));
  // Part 3 lies outside 20 to 24, so the call fails and the set stays as it was.
  EXPECT_FALSE(raise_part_code(handle, 3, 0x0003));
  // Part 20 is expected first although 21 was raised before it, so the snapshot's order counts
  // here.
  EXPECT_EQ(active(codes), (std::vector<std::pair<int, int>>{{20, 3}, {21, 3}}));
  clear_part_code(handle, 21, 0x0003);
  clear_part_code(handle, 22, 0x0003);  // not raised: nothing happens
  EXPECT_EQ(active(codes), (std::vector<std::pair<int, int>>{{20, 3}}));

  // A reconnection registers a new set: the old handle acts no more.
  auto newer = register_sdk_raised_codes("glove-health-1", "SN-HEALTH-1");
  // The local codes still owns the old set, so the handle has not expired; the lookup by serial,
  // which now finds newer, is what stops the raise and the clear. The raise still reports success.
  ASSERT_TRUE(raise_part_code(handle, 22, 0x0003));
  clear_part_code(handle, 20, 0x0003);
  EXPECT_EQ(active(codes), (std::vector<std::pair<int, int>>{{20, 3}}));
  EXPECT_TRUE(active(newer).empty());
  // Must come before the next lookup, which would otherwise find newer.
  remove_sdk_raised_codes("glove-health-1", newer);

  // No registered glove: an empty handle, on which raising passes the checks only.
  HealthCodeHandle none = health_code_handle("SN-HEALTH-1");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(raise_part_code(none, 20, 0x0003));
  // 0x0005 fails the code check, which an empty handle does not skip.
  EXPECT_EQ(to_string(raise_part_code(none, 20, 0x0005).error()),
            "0x0005 is not an SDK-raised code");
}

}  // namespace
}  // namespace ovix::sdk
