/*
 * Tests bag validation and movement detection. The validation tests start from a well-formed bag,
 * spoil it either before or after encoding, and compare the failure text. The movement tests build
 * flat position lists of 20 values per frame and probe the threshold, the frame limit and lists
 * that are too short.
 */
#include "sdk/storage/tactile_bag_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/records/tactile_bag.hpp"
#include "sdk/storage/test_bag.hpp"

namespace ovix::sdk {
namespace {

TEST(ValidateTactileBag, FirstFailingCheckGivesItsText) {
  struct Case {
    std::string name;
    std::function<void(core::TactileBag&)> change;
    std::string expected;
  };
  // Sizes follow from 10 frames: 10 * 20 = 200 positions and 10 * 744 = 7440 pressures, so one
  // value removed or added gives 199 and 7441.
  const std::vector<Case> cases = {
      {"schema", [](auto& b) { b.schema = "other"; }, "bag schema other != ovixhand_nc"},
      {"dims", [](auto& b) { b.cols = 30; }, "bag tactile dims 24x30 != expected 24x31"},
      {"t", [](auto& b) { b.t.pop_back(); }, "bag t len 9 != frames 10"},
      {"qpos", [](auto& b) { b.qpos.pop_back(); }, "bag qpos len 199 != frames*20 = 200"},
      {"pressure", [](auto& b) { b.pressure.push_back(0); },
       "bag pressure len 7441 != frames*744 = 7440"},
      {"schema before dims",
       [](auto& b) {
         // Two faults at once: the schema text must win, which pins the order of the checks.
         b.schema = "x";
         b.rows = 1;
       },
       "bag schema x != ovixhand_nc"},
  };
  for (const auto& c : cases) {
    core::TactileBag bag = testing::valid_tactile_bag(10);
    c.change(bag);
    auto got = validate_tactile_bag(core::encode_tactile_bag(bag));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
  auto ok = validate_tactile_bag(core::encode_tactile_bag(testing::valid_tactile_bag(10)));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 10u);
}

TEST(ValidateTactileBag, UndecodableBytes) {
  std::vector<std::uint8_t> bytes = core::encode_tactile_bag(testing::valid_tactile_bag(2));
  // Half the encoded bytes are cut off, so decoding itself fails. Only the start of the text is
  // compared, as the rest comes from the decoder.
  bytes.resize(bytes.size() / 2);
  auto got = validate_tactile_bag(bytes);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("bag decode failed: ")) << got.error();
}

TEST(JointsMoved, SpreadAboveOneTenThousandth) {
  auto positions = [](double last_value) {
    std::vector<double> q(3 * 20, 0.0);
    // Index 2 * 20 + 7 = 47; the other 59 values stay zero, so the spread equals the size of this
    // value.
    q[2 * 20 + 7] = last_value;  // joint 7 in the last frame
    return q;
  };
  // A spread of exactly 1e-4 is not movement, because the comparison is strict.
  EXPECT_EQ(joints_moved(positions(1e-4), 3), false);
  EXPECT_EQ(joints_moved(positions(1.1e-4), 3), true);
  EXPECT_EQ(joints_moved(positions(-1.1e-4), 3), true);
  EXPECT_EQ(joints_moved(positions(1.0), 2), false);  // the moving frame is not counted
  EXPECT_EQ(joints_moved({}, 0), false);
}

TEST(JointsMoved, FewerPositionsThanFramesAreAnError) {
  // One value short of three whole frames: 59 instead of 60.
  const std::vector<double> q(3 * 20 - 1, 0.0);
  const auto short_list = joints_moved(q, 3);
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error(), "qpos len 59 < frames*20 (frames = 3)");
  // SIZE_MAX * 20 does not fit in a size_t; the quotient 59 / 20 = 2 is still compared correctly
  // and nothing is read.
  const auto huge = joints_moved(q, SIZE_MAX);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), fmt::format("qpos len 59 < frames*20 (frames = {})", SIZE_MAX));
}

}  // namespace
}  // namespace ovix::sdk
