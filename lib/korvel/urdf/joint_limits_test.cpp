/*
 * Pins the built-in limits to exact radian values, then checks how documents are read, which ones
 * crash, how mirroring changes a table and what counts as a left-hand text. Doubles are compared
 * with plain equality, so even a last-digit change in the conversion shows up. Several cases edit
 * a copy of the built-in JSON by searching for a piece of it, and therefore depend on its exact
 * spelling and order.
 */
#include "korvel/urdf/joint_limits.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace ovix::korvel {
namespace {

TEST(JointLimits, BuiltInTable) {
  EXPECT_EQ(JOINT_LIMITS_JSON.size(), 595u);
  const JointLimitTable t = load_joint_limits(JOINT_LIMITS_JSON);
  const JointLimitTable want = {
      {{-0.7853981633974483, 0.7853981633974483},
       {-0.6108652381980153, 0.8726646259971648},
       {-1.1344640137963142, 1.0471975511965976},
       {-0.2617993877991494, 1.7453292519943295},
       {-0.2617993877991494, 1.6580627893946132}},
      {{-0.17453292519943295, 1.562069680534925},
       {-0.6108652381980153, 0.7853981633974483},
       {0.008726646259971648, 1.562069680534925},
       {0.008726646259971648, 1.562069680534925}},
  };
  // Stops the test here on a wrong row count, before the rows are indexed.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], want[0]);
  for (std::size_t f = 1; f < 5; ++f) EXPECT_EQ(t[f], want[1]) << f;
}

TEST(JointLimits, ReadingRules) {
  // No cmc_rot, other units, integers or decimals, extra keys: the same table.
  const char* doc = R"({"unit":"radians","extra":1,
    "four_finger":{"mcp_flex":{"lower":-10,"upper":89.5},"mcp_abd":{"lower":-35.0,"upper":45},
      "pip":{"lower":0.5,"upper":89.5},"dip":{"lower":0.5,"upper":89.5,"x":3},"fifth":{}},
    "thumb":{"cmc_flex":{"lower":-35,"upper":50},"cmc_abd":{"lower":-65,"upper":60},
      "mcp":{"lower":-15,"upper":100},"ip":{"lower":-15,"upper":95},"sixth":{"lower":1}}})";
  auto value = base::json::parse(doc);
  ASSERT_TRUE(value);
  // Equality also shows that the π/4 default matches 45 degrees converted from JSON exactly.
  EXPECT_EQ(joint_limits_from_json(*value), load_joint_limits(JOINT_LIMITS_JSON));
  // lower > upper passes unchanged.
  std::string swapped(JOINT_LIMITS_JSON);
  // The first hit is pip, since mcp_flex starts at -10.0, hence index [1][2] below.
  swapped.replace(swapped.find("\"lower\": 0.5, \"upper\": 89.5"), 27,
                  "\"lower\": 89.5, \"upper\": 0.5");
  EXPECT_EQ(load_joint_limits(swapped)[1][2].first, 1.562069680534925);
}

TEST(JointLimitsDeathTest, MissingValuesCrash) {
  EXPECT_DEATH(load_joint_limits("{}"), "joint limits: missing four_finger.mcp_flex.lower");
  std::string text(JOINT_LIMITS_JSON);
  // The first "-15.0" is the lower bound of the thumb's mcp. 1e400 exceeds the range of a double,
  // so the bound counts as missing although its key is there.
  text.replace(text.find("-15.0"), 5, "1e400");
  EXPECT_DEATH(load_joint_limits(text), "joint limits: missing thumb.mcp.lower");
  EXPECT_DEATH(load_joint_limits("{"), "joint limits: ");
}

TEST(JointLimits, MirrorFlipsXAndZJoints) {
  const JointLimitTable t = load_joint_limits(JOINT_LIMITS_JSON);
  const JointLimitTable m = mirror_joint_limits(t);
  constexpr double d = 0.017453292519943295;
  // The two abd joints keep their ranges.
  EXPECT_EQ(m[0][2], t[0][2]);
  EXPECT_EQ(m[1][1], t[1][1]);
  EXPECT_EQ(m[1][2], (LimitPair{-89.5 * d, -0.5 * d}));
  EXPECT_EQ(m[0][1], (LimitPair{-50 * d, 35 * d}));
  EXPECT_EQ(m[0][3], (LimitPair{-100 * d, 15 * d}));
  // Mirroring twice gives back the original table.
  EXPECT_EQ(mirror_joint_limits(m), t);
}

TEST(IsLeftHandUrdf, ExactStartTagOnly) {
  // A match inside an XML comment counts, because the search ignores document structure.
  EXPECT_TRUE(is_left_hand_urdf("<!-- <robot name=\"left_hand\"> -->"));
  EXPECT_FALSE(is_left_hand_urdf("<robot name='left_hand'>"));
  EXPECT_FALSE(is_left_hand_urdf("<robot  name=\"left_hand\">"));
  EXPECT_FALSE(is_left_hand_urdf("left_hand"));
}

}  // namespace
}  // namespace ovix::korvel
