// The per-frame work of the pose collection allocates nothing: the pose checks on every frame,
// and a push into a full stability window.

#include <gtest/gtest.h>

#include "sdk/calibration/hand_model/calibration_poses.hpp"
#include "sdk/calibration/hand_model/pose_test_frames.hpp"
#include "sdk/calibration/hand_model/stability_window.hpp"
#include "support/counting_new.hpp"

namespace ovix::sdk::testing {
namespace {

TEST(PoseChecksAllocation, ChecksAndAFullWindowPushAllocateNothing) {
  const core::EmfPoseArray frame = test_frame({{{0, 0, 0}},
                                               {{0.03f, 0, 0}, {-90, 10, 0}},
                                               {{0, 0.03f, 0}, {-90, 10, 0}},
                                               {{0, 0, 0.03f}, {-90, 10, 0}},
                                               {{0.02f, 0.02f, 0}, {-90, 10, 0}}});
  std::vector<std::array<float, 3>> points;
  for (const auto& p : frame.poses) points.push_back(p.pose.position);
  StabilityWindow window(kStillWindowLen, kStillThreshold);
  for (std::size_t i = 0; i < kStillWindowLen; ++i) window.push(points);

  const std::size_t before = t_allocations;
  bool passed = true;
  for (int round = 0; round < 100; ++round) {
    for (const CalibrationPoseSpec& pose : kCalibrationPoses) {
      passed = evaluate_pose_checks(pose.checks, frame, round % 2 == 1) && passed;
    }
    passed = window.push(points) && passed;
  }
  EXPECT_EQ(t_allocations, before);
  EXPECT_FALSE(passed);  // not every pose matches one frame: the failing paths ran too
}

}  // namespace
}  // namespace ovix::sdk::testing
