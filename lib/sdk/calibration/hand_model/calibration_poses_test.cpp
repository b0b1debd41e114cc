/*
 * Pins the pose table, the mirroring of ranges, the angle conventions and the evaluator's verdicts
 * and log messages. Most tests build a synthetic five-finger frame with hand(), change one finger
 * or angle, and compare the result with a limit from the table or from a check made on the spot.
 * Angles are given as roll, pitch, yaw in degrees and positions in metres.
 */
#include "sdk/calibration/hand_model/calibration_poses.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sdk/calibration/hand_model/pose_test_frames.hpp"
#include "support/log_capture.hpp"

namespace ovix::sdk::testing {
namespace {

using pose_table::kIndex;
using pose_table::kMiddle;
using pose_table::kPinky;
using pose_table::kRing;
using pose_table::kThumb;

// The names are compared as an ordered list, so adding, renaming or moving a pose in the table
// must be matched here.
TEST(CalibrationPoses, TheTableHoldsEightPosesInOrderWithLeftHandRanges) {
  std::vector<std::string> names;
  for (const CalibrationPoseSpec& p : kCalibrationPoses) names.emplace_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"thumb_to_index_dip", "index_to_thumb_emf",
                                             "pinch_index", "pinch_middle", "pinch_ring",
                                             "pinch_pinky", "four_finger_bend_90", "flat_open"}));
  const CalibrationPoseSpec* flat = find_calibration_pose("flat_open");
  // An ASSERT stops the test here, so the pointer is not dereferenced below when the lookup fails.
  ASSERT_NE(flat, nullptr);
  ASSERT_EQ(flat->checks.size(), 1u);
  EXPECT_EQ(flat->checks[0].roll, (CheckRange{-40, 35}));
  // The lookup is case-sensitive.
  EXPECT_EQ(find_calibration_pose("Flat_Open"), nullptr);
  EXPECT_EQ(find_calibration_pose("pinch_pinky")->checks[0].range.max, 0.05f);
}

TEST(CalibrationPoses, MirroringFlipsRollAndYawOnly) {
  const PoseCheck& flat = find_calibration_pose("flat_open")->checks[0];
  const RpyRanges right = mirror_rpy_ranges(flat.roll, flat.pitch, flat.yaw, true);
  // The stored roll [-40, 35] is negated and its ends swapped, giving [-35, 40]. Yaw goes from
  // [-30, 50] to [-50, 30] in the same way.
  EXPECT_EQ(right.roll, (CheckRange{-35, 40}));
  EXPECT_EQ(right.yaw, (CheckRange{-50, 30}));
  EXPECT_EQ(right.pitch, (CheckRange{-30, 40}));
  const RpyRanges left = mirror_rpy_ranges(flat.roll, flat.pitch, flat.yaw, false);
  EXPECT_EQ(left.roll, flat.roll);
  // An absent range must stay absent when mirrored, since a made-up one would start constraining
  // that axis.
  EXPECT_EQ(mirror_rpy_ranges(std::nullopt, std::nullopt, std::nullopt, true).roll, std::nullopt);
}

TEST(CalibrationPoses, FingerNames) {
  EXPECT_EQ(finger_name(0), "thumb");
  EXPECT_EQ(finger_name(4), "pinky");
  EXPECT_EQ(finger_name(5), "unknown");
}

// Five fingertips, all level (rpy 0) unless changed.
core::EmfPoseArray hand(std::array<float, 3> thumb, std::array<float, 3> other, int other_index,
                        std::array<double, 3> rpy = {0, 0, 0}) {
  core::EmfPoseArray frame;
  for (int i = 0; i < 5; ++i) {
    // Fingers start 0.1 m apart along x, and rpy goes to all five, thumb included.
    TestFinger f{{0.1f * static_cast<float>(i), 0.3f, 0}, rpy};
    if (i == 0) f.position = thumb;
    // Passing -1 matches no finger, so only the thumb is moved. This line runs after the thumb's,
    // so index 0 would override the thumb position.
    if (i == other_index) f.position = other;
    frame.poses.push_back(test_pose(f));
  }
  return frame;
}

TEST(CalibrationPoses, ChecksPassInsideAndOnTheirLimitsAndFailOutside) {
  // Dereferences the lookup unchecked, so it must be given names that are in the table.
  const auto checks = [](std::string_view pose) { return find_calibration_pose(pose)->checks; };
  const PoseCheck angle = PoseCheck::finger_axis_angle(kThumb, kIndex, 50, 95);
  const PoseCheck position = PoseCheck::position_range(kRing, 2, -0.01f, 0.01f);
  const PoseCheck relative = PoseCheck::relative_orientation_rpy(kIndex, kMiddle, CheckRange{-5, 5},
                                                                 std::nullopt, std::nullopt);
  // Starts from a level hand and replaces a single pose, which also puts that finger at the
  // origin. The other four keep rpy 0, so the given angles are also the angles relative to them.
  const auto rotated = [](std::uint8_t finger, std::array<double, 3> rpy) {
    core::EmfPoseArray frame = hand({0, 0, 0}, {0, 0, 0}, -1);
    frame.poses[finger] = test_pose({{0, 0, 0}, rpy});
    return frame;
  };
  // The checks member is a view and owns nothing, so the checks it refers to must outlive the case
  // list. The local checks above and the constant table both do.
  struct Case {
    const char* name;
    std::span<const PoseCheck> checks;
    core::EmfPoseArray frame;
    bool mirror;
    bool passes;
  };
  // These pointers let the cases below build one-element spans as pointer and count.
  const PoseCheck* angle_list = &angle;
  const PoseCheck* position_list = &position;
  const PoseCheck* relative_list = &relative;
  // The mirrored pairs use one frame with both verdicts: roll -38 lies in the left range [-40, 35]
  // but not in the right one [-35, 40], and yaw 45 lies in [-30, 50] but not in [-50, 30]. Rolling
  // the index by 50 tilts its z axis 50 degrees from the level thumb's, which meets the lower
  // limit of the axis check. The four-pose frame fails because pinky index 4 is not below its
  // length 4.
  const Case cases[] = {
      {"pinch at 0.03 m", checks("pinch_index"), hand({0, 0, 0}, {0.03f, 0, 0}, kIndex), false,
       true},
      {"pinch exactly at the limit", checks("pinch_middle"),
       hand({0, 0, 0}, {0.05f, 0, 0}, kMiddle), false, true},
      {"pinch just past the limit", checks("pinch_ring"), hand({0, 0, 0}, {0.0501f, 0, 0}, kRing),
       false, false},
      {"a four-pose frame never passes the pinky", checks("pinch_pinky"),
       test_frame({{}, {}, {}, {}}), false, false},
      {"flat hand", checks("flat_open"), hand({0, 0, 0}, {0, 0, 0}, -1), false, true},
      {"flat hand rolled -38 on the left", checks("flat_open"),
       hand({0, 0, 0}, {0, 0, 0}, -1, {-38, 0, 0}), false, true},
      {"flat hand rolled -38 on the right", checks("flat_open"),
       hand({0, 0, 0}, {0, 0, 0}, -1, {-38, 0, 0}), true, false},
      {"flat hand with yaw 45 on the left", checks("flat_open"),
       hand({0, 0, 0}, {0, 0, 0}, -1, {0, 0, 45}), false, true},
      {"flat hand with yaw 45 on the right", checks("flat_open"),
       hand({0, 0, 0}, {0, 0, 0}, -1, {0, 0, 45}), true, false},
      {"bent ninety", checks("four_finger_bend_90"), hand({0, 0, 0}, {0, 0, 0}, -1, {-90, 10, 0}),
       false, true},
      {"ring finger out of a flat hand", checks("flat_open"), rotated(kRing, {0, 60, 0}), false,
       false},
      {"thumb rotation does not matter to a flat hand", checks("flat_open"),
       rotated(kThumb, {90, 0, 0}), false, true},
      {"axis angle exactly 50", {angle_list, 1}, rotated(kIndex, {50, 0, 0}), false, true},
      {"axis angle 49", {angle_list, 1}, rotated(kIndex, {49, 0, 0}), false, false},
      {"axis angle 96", {angle_list, 1}, rotated(kIndex, {96, 0, 0}), false, false},
      {"position inside", {position_list, 1}, hand({0, 0, 0}, {0, 0, 0.005f}, kRing), false, true},
      {"position above", {position_list, 1}, hand({0, 0, 0}, {0, 0, 0.02f}, kRing), false, false},
      {"relative roll inside", {relative_list, 1}, rotated(kMiddle, {4, 0, 0}), false, true},
      {"relative roll outside", {relative_list, 1}, rotated(kMiddle, {8, 0, 0}), false, false},
      {"an empty list passes an empty frame", {}, core::EmfPoseArray{}, false, true},
  };
  // The case name is streamed so that a failure tells which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate_pose_checks(c.checks, c.frame, c.mirror), c.passes) << c.name;
  }
}

TEST(CalibrationPoses, ADegenerateQuaternionFailsNoRange) {
  core::EmfPoseArray frame = hand({0, 0, 0}, {0, 0, 0}, -1);
  // A zero quaternion has norm 0, so normalizing it divides 0 by 0 and fills the rotation with
  // NaN.
  for (auto& p : frame.poses) p.pose.orientation = {0, 0, 0, 0};
  // The NaN matrix takes the gimbal branch: pitch -90 (which fails a pitch range), roll NaN.
  const Rpy rpy = finger_rpy(frame.poses[1]);
  EXPECT_TRUE(std::isnan(rpy.roll));
  EXPECT_FLOAT_EQ(rpy.pitch, -90);
  const PoseCheck roll_only = PoseCheck::orientation_rpy(
      {kIndex, 0, 0, 0, 0}, 1, CheckRange{-40, 35}, std::nullopt, std::nullopt);
  // The NaN roll is neither below -40 nor above 35, so a check that constrains roll alone passes.
  EXPECT_TRUE(evaluate_pose_checks({&roll_only, 1}, frame, false));
  // The same frame fails flat_open through pitch alone: -90 is below that pose's minimum of -30.
  EXPECT_FALSE(evaluate_pose_checks(find_calibration_pose("flat_open")->checks, frame, false));
  EXPECT_TRUE(std::isnan(finger_axis_angle(frame.poses[0], frame.poses[1])));
  const PoseCheck angle = PoseCheck::finger_axis_angle(kThumb, kIndex, 50, 95);
  // The angle is NaN here too, so even the range 50 to 95 lets it through. Changing how NaN
  // compares would alter this verdict.
  EXPECT_TRUE(evaluate_pose_checks({&angle, 1}, frame, false));
}

TEST(CalibrationPoses, RollPitchYawFollowTheZyxConvention) {
  const Rpy a = finger_rpy(test_pose({{}, {-38, 12, 25}}));
  // Three different non-zero angles reveal a swapped axis or a wrong multiplication order, which a
  // rotation about a single axis could hide.
  EXPECT_NEAR(a.roll, -38, 1e-3);
  EXPECT_NEAR(a.pitch, 12, 1e-3);
  EXPECT_NEAR(a.yaw, 25, 1e-3);
  // Gimbal lock: pitch at +90 gives yaw 0.
  const Rpy lock = finger_rpy(test_pose({{}, {0, 90, 0}}));
  // The tolerance is looser than above because asin is very steep near 1, so a tiny rounding error
  // in the matrix becomes a much larger one in the angle.
  EXPECT_NEAR(lock.pitch, 90, 1e-2);
  EXPECT_EQ(lock.yaw, 0);
  // b's orientation in a's frame.
  const Rpy rel = relative_rpy(test_pose({{}, {0, 0, 30}}), test_pose({{}, {0, 0, 50}}));
  // Both fingers turn about z only, so the relative yaw is 50 - 30 = 20. Swapping the arguments
  // would give -20.
  EXPECT_NEAR(rel.yaw, 20, 1e-3);
  // A quaternion and its negation are the same rotation.
  core::EmfPose negated = test_pose({{}, {-38, 12, 25}});
  auto& q = negated.pose.orientation;
  q = {-q.x, -q.y, -q.z, -q.w};
  EXPECT_NEAR(finger_rpy(negated).roll, -38, 1e-3);
}

TEST(CalibrationPoses, TheFirstFailingCheckSaysWhyAtDebugLevel) {
  // The capture has to exist before the first evaluation, because the messages of all four calls
  // are compared at the end.
  test::LogCapture capture;
  // The order matters: the distance check comes first, so the orientation check runs only for
  // frames whose thumb and index are close enough.
  const PoseCheck checks[] = {
      PoseCheck::fingertip_distance(kThumb, kIndex, 0.05f),
      PoseCheck::orientation_rpy({kIndex, kRing, 0, 0, 0}, 2, CheckRange{-40, 35}, std::nullopt,
                                 std::nullopt)};
  // 0.06 m exceeds the 0.05 m limit, so evaluation stops there and the orientation check adds no
  // message.
  EXPECT_FALSE(evaluate_pose_checks(checks, hand({0, 0, 0}, {0.06f, 0, 0}, kIndex), false));
  // The distance of 0.01 m passes. Roll -38 then fails the mirrored range [-35, 40] at finger 1,
  // the first in the list, so finger 3 is never tested and the log shows the mirrored limits.
  EXPECT_FALSE(
      evaluate_pose_checks(checks, hand({0, 0, 0}, {0.01f, 0, 0}, kIndex, {-38, 0, 0}), true));
  // With two poses the distance check and finger 1 pass, and finger 3 is then past the end of the
  // frame. With a single pose, as in the next call, the index is already missing for the distance
  // check.
  EXPECT_FALSE(evaluate_pose_checks(checks, test_frame({{}, {}}), false));
  EXPECT_FALSE(evaluate_pose_checks(checks, test_frame({{}}), false));
  // Comparing the whole list proves that each failed call logs exactly one message, in call order.
  // It also fixes the formats: four decimals for metres, one for degrees.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "FingertipDistance failed: fingers (0, 1) dist=0.0600m > max=0.0500m",
                "OrientationRpy failed: finger 1 roll=-38.0 not in [-35.0, 40.0]",
                "OrientationRpy: finger index out of range (finger=3, len=2)",
                "FingertipDistance: finger index out of range (a=0, b=1, len=1)"}));
}

}  // namespace
}  // namespace ovix::sdk::testing
