/*
 * Checks the flat event values and the JSON metrics that `add_pose_diagnostics` derives from
 * synthetic frames. Some tests use checks of named calibration poses, others build their own, and
 * most read the array back through `parse_diag_metrics` to compare entries by position.
 */
#include "sdk/calibration/hand_model/pose_diagnostics.hpp"

#include <gtest/gtest.h>

#include "sdk/calibration/hand_model/pose_test_frames.hpp"
#include "sdk/typed/feedback_fields.hpp"

namespace ovix::sdk::testing {
namespace {

using pose_table::kIndex;
using pose_table::kThumb;

// Five fingers sharing one orientation. The second lies `index_x` from the first along x; the
// other three are spread along y at 0.02, 0.04 and 0.06.
core::EmfPoseArray five(std::array<double, 3> rpy, float index_x = 0.03f) {
  return test_frame({{{0, 0, 0}, rpy},
                     {{index_x, 0, 0}, rpy},
                     {{0, 0.02f, 0}, rpy},
                     {{0, 0.04f, 0}, rpy},
                     {{0, 0.06f, 0}, rpy}});
}

TEST(PoseDiagnostics, ADistanceMetricHasNoMinimumAndAlwaysItsHint) {
  FeedbackEvent event("calibrate");
  add_pose_diagnostics(event, find_calibration_pose("pinch_index")->checks, five({0, 0, 0}), false);
  EXPECT_FLOAT_EQ(*event.f32("diag_dist"), 0.03f);
  EXPECT_EQ(event.f32("diag_dist_max"), 0.05f);
  EXPECT_EQ(event.f32("diag_dist_error"), 0.0f);
  EXPECT_EQ(event.find("diag_dist_min"), nullptr);
  // Compares the whole text, which pins the key order and the absence of "min".
  EXPECT_EQ(
      event.string("diag_metrics_json"),
      R"([{"error":0.0,"finger":"thumb","finger_b":"index","hint":"move the two fingertips closer",)"
      R"("label":"Fingertip distance","max":0.05,"unit":"m","value":0.03}])");
  // 0.08 apart against a limit of 0.05 leaves an error of 0.03.
  FeedbackEvent far("calibrate");
  add_pose_diagnostics(far, find_calibration_pose("pinch_index")->checks, five({0, 0, 0}, 0.08f),
                       false);
  EXPECT_NEAR(*far.f32("diag_dist_error"), 0.03f, 1e-6);
}

TEST(PoseDiagnostics, OrientationMetricsUseTheMirroredRangesAndTellWhichWayToTurn) {
  FeedbackEvent event("calibrate");
  // A roll of -38 is 3 below the mirrored minimum of -35, hence the hint to increase it. Pitch is
  // 0 and inside its range, so its hint is empty.
  add_pose_diagnostics(event, find_calibration_pose("flat_open")->checks, five({-38, 0, 0}), true);
  const auto metrics = parse_diag_metrics(*event.string("diag_metrics_json"));
  ASSERT_EQ(metrics.size(), 12u);  // roll, pitch, yaw of four fingers
  const DiagMetricEntry& roll = metrics[0];
  EXPECT_EQ(roll.label, "Roll");
  EXPECT_EQ(roll.finger, "index");
  EXPECT_EQ(roll.finger_b, std::nullopt);
  EXPECT_EQ(roll.min, -35);
  EXPECT_EQ(roll.max, 40);
  EXPECT_NEAR(*roll.error, 3, 1e-4);
  EXPECT_EQ(roll.hint, "rotate to increase roll");
  EXPECT_EQ(metrics[1].label, "Pitch");
  EXPECT_EQ(metrics[1].hint, "");
  // Each finger contributes three entries, so index 3 is the first one of the second finger.
  EXPECT_EQ(metrics[3].finger, "middle");
  EXPECT_NEAR(*event.f32("diag_roll"), -38, 1e-4);
  EXPECT_EQ(event.f32("diag_roll_min"), -35.0f);
  EXPECT_NEAR(*event.f32("diag_roll_error"), 3, 1e-4);
  EXPECT_EQ(event.f32("diag_yaw_max"), 30.0f);
}

TEST(PoseDiagnostics, FingersOutOfRangeAddNothingOfTheirOwn) {
  // The first finger of the list is missing: no flat angle values, metrics for the rest.
  const PoseCheck first_missing = PoseCheck::orientation_rpy(
      {4, kIndex, 0, 0, 0}, 2, CheckRange{-40, 35}, std::nullopt, std::nullopt);
  FeedbackEvent event("calibrate");
  // With two poses, finger 4 does not exist. The index finger gives a single metric because only
  // roll has a range.
  add_pose_diagnostics(event, {&first_missing, 1}, test_frame({{}, {}}), false);
  EXPECT_EQ(event.find("diag_roll"), nullptr);
  const auto metrics = parse_diag_metrics(*event.string("diag_metrics_json"));
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].finger, "index");

  FeedbackEvent none("calibrate");
  // The pinky has no pose in this frame, so the check leaves the event without any value.
  add_pose_diagnostics(none, find_calibration_pose("pinch_pinky")->checks, test_frame({{}, {}}),
                       false);
  EXPECT_TRUE(none.values.empty());
}

TEST(PoseDiagnostics, AxisAnglePositionAndRelativeChecksGiveTheirValues) {
  const PoseCheck checks[] = {
      PoseCheck::finger_axis_angle(kThumb, kIndex, 50, 95),
      PoseCheck::position_range(2, 1, 0.03f, 0.05f),
      PoseCheck::relative_orientation_rpy(kThumb, kIndex, std::nullopt, std::nullopt,
                                          CheckRange{-5, 5}),
  };
  core::EmfPoseArray frame = five({0, 0, 0});
  // Rolled by 30 and yawed by 10 against an unrotated thumb. The axis angle is 30, which is 20
  // under the minimum of 50; the relative yaw of 10 exceeds 5.
  frame.poses[1] = test_pose({{0.03f, 0, 0}, {30, 0, 10}});
  FeedbackEvent event("calibrate");
  add_pose_diagnostics(event, checks, frame, false);
  const auto metrics = parse_diag_metrics(*event.string("diag_metrics_json"));
  ASSERT_EQ(metrics.size(), 3u);
  EXPECT_EQ(metrics[0].label, "Finger axis angle");
  EXPECT_EQ(metrics[0].hint, "open the angle");
  EXPECT_NEAR(*event.f32("diag_axis_angle_error"), 20, 1e-3);
  // Finger 2 has y = 0.02, which is 0.01 below the minimum of 0.03.
  EXPECT_EQ(metrics[1].label, "Position Y");
  EXPECT_EQ(metrics[1].hint, "increase position");
  EXPECT_NEAR(*event.f32("diag_position_val_error"), 0.01f, 1e-6);
  EXPECT_EQ(metrics[2].label, "Relative yaw");
  EXPECT_EQ(metrics[2].finger_b, "index");
  EXPECT_EQ(metrics[2].hint, "decrease relative yaw");
  // Roll has no range here: its raw angle is reported, its limits are not.
  EXPECT_NE(event.find("diag_rel_roll"), nullptr);
  EXPECT_EQ(event.find("diag_rel_roll_min"), nullptr);
}

}  // namespace
}  // namespace ovix::sdk::testing
