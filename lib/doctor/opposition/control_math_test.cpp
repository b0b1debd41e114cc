#include "doctor/opposition/control_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ovix::doctor::opposition {
namespace {


TEST(OppositionControlMath, CompressionAxis) {
  const OppositionControllerConfig config;
  const Vec3 thumb_at(0, 0, 0), finger_at(0, 0, 0.02);
  // Facing normals along the line between the links: valid, the axis toward the finger.
  const CompressionAxis facing = compression_axis(Vec3(0, 0, 1), Vec3(0, 0, -1), thumb_at, finger_at, config);
  EXPECT_TRUE(facing.valid);
  EXPECT_TRUE(facing.axis.isApprox(Vec3(0, 0, 1)));
  EXPECT_NEAR(facing.alignment, 1.0, 1e-12);
  // n_thumb · n_finger = −0.04 is above the −0.05 threshold: no valid axis, alignment kept.
  const double c = -0.04;
  // Two unit normals with a dot product of c, symmetric about z.
  const double half = std::acos(c) / 2;
  const Vec3 n1(std::sin(half), 0, std::cos(half)), n2(-std::sin(half), 0, std::cos(half));
  ASSERT_NEAR(n1.dot(n2), std::cos(2 * half), 1e-12);
  const Vec3 along_x(0.02, 0, 0);
  const CompressionAxis weak = compression_axis(n1, n2, thumb_at, along_x, config);
  EXPECT_NEAR(n1.dot(n2), -0.04, 1e-12);
  EXPECT_FALSE(weak.valid);
  EXPECT_GT(weak.alignment, 0.2);
  // Misaligned: normals opposed along x, the links apart along z.
  const CompressionAxis askew = compression_axis(Vec3(1, 0, 0), Vec3(-1, 0, 0), thumb_at, finger_at, config);
  EXPECT_FALSE(askew.valid);
  EXPECT_NEAR(askew.alignment, 0.0, 1e-12);
  // Degenerate: equal normals, or the links at one point.
  EXPECT_EQ(compression_axis(Vec3(0, 0, 1), Vec3(0, 0, 1), thumb_at, finger_at, config).alignment, 0.0);
  EXPECT_FALSE(compression_axis(Vec3(0, 0, 1), Vec3(0, 0, -1), thumb_at, thumb_at, config).valid);
  EXPECT_FALSE(compression_axis(Vec3(NAN, 0, 1), Vec3(0, 0, -1), thumb_at, finger_at, config).valid);
}

TEST(OppositionControlMath, AxisFilter) {
  AxisFilter filter;
  EXPECT_FALSE(filter_pressing_axis(filter, {}, 0.005, 0.1));
  const CompressionAxis z{true, Vec3(0, 0, 1), 1};
  EXPECT_EQ(*filter_pressing_axis(filter, z, 0.005, 0.1), Vec3(0, 0, 1));
  // A new axis against the filtered one is flipped before blending: (0, 0, −1) keeps z.
  const CompressionAxis against{true, Vec3(0, 0, -1), 1};
  EXPECT_TRUE(filter_pressing_axis(filter, against, 0.005, 0.1)->isApprox(Vec3(0, 0, 1)));
  // A quarter of the way toward x at dt / τ = 0.25.
  const CompressionAxis x{true, Vec3(1, 0, 0), 1};
  EXPECT_TRUE(filter_pressing_axis(filter, x, 0.025, 0.1)->isApprox(Vec3(0.25, 0, 0.75).normalized()));
  // dt at or above τ: the new axis itself; an invalid one keeps the filtered axis.
  EXPECT_TRUE(filter_pressing_axis(filter, x, 0.2, 0.1)->isApprox(Vec3(1, 0, 0)));
  EXPECT_TRUE(filter_pressing_axis(filter, {}, 0.2, 0.1)->isApprox(Vec3(1, 0, 0)));
}

TEST(OppositionControlMath, ReferenceRules) {
  OppositionControllerConfig config;  // 1.2 rad/s, lead 0.3 rad
  ReferenceState state;
  JointArray target{};
  target[0] = 1.0;
  target[5] = -1.0;
  // Speed limit only: 0.012 rad in 10 ms.
  ReferenceStep step = advance_reference(state, target, 0.01, config, std::nullopt, {}, nullptr, {});
  EXPECT_NEAR(step.positions[0], 0.012, 1e-15);
  EXPECT_NEAR(step.velocities[0], 1.2, 1e-12);
  EXPECT_NEAR(step.positions[5], -0.012, 1e-15);
  EXPECT_EQ(step.efforts, JointArray{});
  // Exact joints take the target, with velocity 0; given efforts pass through.
  JointArray efforts{};
  efforts[2] = 0.3;
  const std::size_t exact[] = {5};
  step = advance_reference(state, target, 0.01, config, efforts, exact, nullptr, {});
  EXPECT_EQ(step.positions[5], -1.0);
  EXPECT_EQ(step.velocities[5], 0.0);
  EXPECT_NEAR(step.positions[0], 0.024, 1e-15);
  EXPECT_EQ(step.efforts[2], 0.3);
  // A lead joint whose reference would run 0.4 rad ahead of the hand is held 0.3 ahead.
  ReferenceState lead;
  lead.reference[4] = 0.4;
  JointArray measured{};
  JointArray hold{};
  hold[4] = 0.4;
  const std::size_t leads[] = {4};
  step = advance_reference(lead, hold, 0.01, config, std::nullopt, {}, &measured, leads);
  EXPECT_NEAR(step.positions[4], 0.3, 1e-15);
  EXPECT_TRUE(lead.lead_saturated);
  EXPECT_NEAR(step.velocities[4], -10.0, 1e-9);
  // Within the lead the flag clears.
  measured[4] = 0.35;
  step = advance_reference(lead, hold, 0.01, config, std::nullopt, {}, &measured, leads);
  EXPECT_NEAR(step.positions[4], 0.312, 1e-12);
  EXPECT_FALSE(lead.lead_saturated);
}

TEST(OppositionControlMath, PressingOffsetLimit) {
  // The pressing offset is capped by its largest element: 0.5 and 0.1 rad become 0.25 and 0.05.
  std::vector<double> offset{0.5, 0.1, 0, 0, 0, 0, 0, 0};
  limit_max_abs(offset, OppositionControllerConfig{}.pressing_position_offset_limit_rad);
  EXPECT_DOUBLE_EQ(offset[0], 0.25);
  EXPECT_DOUBLE_EQ(offset[1], 0.05);
}

TEST(OppositionControlMath, InternalForceEfforts) {
  PointJacobian thumb = PointJacobian::Zero(), finger = PointJacobian::Zero();
  thumb.col(1) = Vec3(0, 0, 0.02);
  finger.col(9) = Vec3(0, 0, -0.03);
  thumb.col(12) = Vec3(0, 0, 5);  // not an active joint of finger 2
  const Vec3 axis(0, 0, 1);
  const JointArray e = internal_force_efforts(thumb, finger, 2, axis, 4.0);
  EXPECT_NEAR(e[1], 0.08, 1e-15);
  EXPECT_NEAR(e[9], 0.12, 1e-15);
  EXPECT_EQ(e[12], 0.0);
  // Clamped to ±1; exactly 0 with no force.
  EXPECT_EQ(internal_force_efforts(thumb, finger, 2, axis, 100.0)[1], 1.0);
  EXPECT_EQ(internal_force_efforts(thumb, finger, 2, axis, 0.0), JointArray{});
  EXPECT_EQ(active_joints(3), (std::array<std::size_t, 8>{0, 1, 2, 3, 12, 13, 14, 15}));
}

}  // namespace
}  // namespace ovix::doctor::opposition
