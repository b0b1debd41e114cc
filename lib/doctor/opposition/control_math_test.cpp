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
  const CompressionAxis facing =
      compression_axis(Vec3(0, 0, 1), Vec3(0, 0, -1), thumb_at, finger_at, config);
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
  const CompressionAxis askew =
      compression_axis(Vec3(1, 0, 0), Vec3(-1, 0, 0), thumb_at, finger_at, config);
  EXPECT_FALSE(askew.valid);
  EXPECT_NEAR(askew.alignment, 0.0, 1e-12);
  // Degenerate: equal normals, or the links at one point.
  EXPECT_EQ(compression_axis(Vec3(0, 0, 1), Vec3(0, 0, 1), thumb_at, finger_at, config).alignment,
            0.0);
  EXPECT_FALSE(compression_axis(Vec3(0, 0, 1), Vec3(0, 0, -1), thumb_at, thumb_at, config).valid);
  EXPECT_FALSE(
      compression_axis(Vec3(NAN, 0, 1), Vec3(0, 0, -1), thumb_at, finger_at, config).valid);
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
  EXPECT_TRUE(
      filter_pressing_axis(filter, x, 0.025, 0.1)->isApprox(Vec3(0.25, 0, 0.75).normalized()));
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
  ReferenceStep step =
      advance_reference(state, target, 0.01, config, std::nullopt, {}, nullptr, {});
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

/// The controller's model at `q`.
ControllerModel model_at(std::uint8_t side, const JointArray& q) {
  ControllerModel state;
  EXPECT_TRUE(ensure_model(state, side, OppositionControllerConfig{}));
  for (std::size_t i = 0; i < kJoints; ++i)
    state.model->positions()[static_cast<Eigen::Index>(i)] = q[i];
  state.model->update();
  return state;
}

/// A pose halfway into the index trial: the thumb swung across, the index bent.
JointArray index_trial_pose() {
  JointArray q{};
  const double thumb[] = {-0.087, 0.134, 1.1, -0.2};
  const double index[] = {0.807, 0.196, 1.4, 1.109};
  for (std::size_t j = 0; j < 4; ++j) {
    q[j] = thumb[j];
    q[4 + j] = index[j];
  }
  return q;
}

TEST(OppositionControlMath, ModelAndParkSigns) {
  for (std::uint8_t side : {0, 1}) {
    ControllerModel state;
    ASSERT_TRUE(ensure_model(state, side, OppositionControllerConfig{}));
    ASSERT_TRUE(state.model);
    EXPECT_EQ(state.park_signs[0], 1.0);
    // Moving each finger's abduction joint by its sign swings the fingertip toward the thumb's.
    for (std::size_t f = 1; f < kFingers; ++f) {
      PureModel m(side);
      const Vec3 thumb = m.body_position(3);
      const double before = (m.body_position(4 * f + 3) - thumb).norm();
      m.positions()[4 * f + 1] = 0.05 * state.park_signs[f];
      m.update();
      EXPECT_LT((m.body_position(4 * f + 3) - thumb).norm(), before) << int(side) << ":" << f;
    }
    // The same side again keeps the model (and its positions); the other side replaces it.
    state.model->positions()[0] = 0.5;
    ASSERT_TRUE(ensure_model(state, side == 0 ? 0 : 9, OppositionControllerConfig{}));
    EXPECT_EQ(state.model->positions()[0], 0.5);
    ASSERT_TRUE(ensure_model(state, side == 0 ? 1 : 0, OppositionControllerConfig{}));
    EXPECT_EQ(state.model->positions()[0], 0.0);
  }
  // The offsets it projects with are the configuration's: changed ones are refused.
  OppositionControllerConfig moved;
  moved.task_point_lateral_m[2] = 0.002;
  ControllerModel refused;
  auto r = ensure_model(refused, 0, moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "runtime task-point re-projection requires collision geometry; use baked offsets");
  EXPECT_FALSE(refused.model);
}

TEST(OppositionControlMath, TaskFrameAndApproachSystem) {
  const ControllerModel state = model_at(1, index_trial_pose());
  const TaskFrame thumb = finger_task_frame(state, 0);
  const TaskFrame index = finger_task_frame(state, 1);
  EXPECT_NEAR(thumb.normal.norm(), 1.0, 1e-12);
  OppositionControllerConfig config;
  const JointArray q = index_trial_pose();
  ApproachSystem s = approach_system(thumb, index, 1, q, q, config);
  EXPECT_EQ(s.a.rows(), 11);
  EXPECT_EQ(s.a.cols(), 8);
  // The regularization rows: √w on the diagonal, the thumb's third joint and the finger's
  // third joint scaled.
  EXPECT_NEAR(s.a(3 + 6, 6), std::sqrt(0.0003 * 13.0), 1e-15);
  EXPECT_NEAR(s.a(3 + 4, 4), std::sqrt(0.0003), 1e-15);
  config.normal_opposition_weight = 0.5;
  EXPECT_EQ(approach_system(thumb, index, 1, q, q, config).a.rows(), 12);
  config.normal_opposition_weight = 0;

  // One step of the solved system brings the task points closer together.
  s = approach_system(thumb, index, 1, q, q, config);
  const Eigen::VectorXd dq = lstsq_default(s.a, s.b);
  JointArray stepped = q;
  const auto joints = active_joints(1);
  for (std::size_t m = 0; m < 8; ++m) stepped[joints[m]] += 0.4 * dq[static_cast<Eigen::Index>(m)];
  const ControllerModel after = model_at(1, stepped);
  const double before_gap = (thumb.point - index.point).norm();
  const double after_gap =
      (finger_task_frame(after, 0).point - finger_task_frame(after, 1).point).norm();
  EXPECT_GT(before_gap, 0.005);
  EXPECT_LT(after_gap, 0.75 * before_gap);
}

TEST(OppositionControlMath, PressingPosture) {
  const JointArray q = index_trial_pose();
  const ControllerModel state = model_at(1, q);
  const TaskFrame thumb = finger_task_frame(state, 0);
  const TaskFrame index = finger_task_frame(state, 1);
  OppositionControllerConfig config;
  JointArray target{};
  target[10] = 0.7;  // another finger's preparation target, kept
  const Vec3 now = thumb.point - index.point;
  const CompressionAxis axis{true, Vec3(now / now.norm()), 1};
  // Without a valid axis, or with position control off, the active joints hold where they are.
  for (const bool control : {true, false}) {
    config.pressing_position_control = control;
    const CompressionAxis used = control ? CompressionAxis{} : axis;
    const JointArray out = pressing_posture_command(state, q, 1, used, now, now, target, q, config);
    for (const std::size_t j : active_joints(1)) EXPECT_EQ(out[j], q[j]);
    EXPECT_EQ(out[10], 0.7);
    EXPECT_EQ(out[12], 0.0);
  }
  config.pressing_position_control = true;
  // No drift since entry: no offset.
  JointArray out = pressing_posture_command(state, q, 1, axis, now, now, target, q, config);
  for (const std::size_t j : active_joints(1)) EXPECT_NEAR(out[j], q[j], 1e-12);
  // A tangential drift of 2 mm: the offset moves the relative position back along it, and stays
  // within the offset limit.
  const Vec3 side = axis.axis.cross(Vec3::UnitZ()).normalized();
  const Vec3 entry = now + 0.002 * side;
  out = pressing_posture_command(state, q, 1, axis, entry, now, target, q, config);
  Eigen::VectorXd offset(8);
  const auto joints = active_joints(1);
  for (std::size_t m = 0; m < 8; ++m)
    offset[static_cast<Eigen::Index>(m)] = out[joints[m]] - q[joints[m]];
  EXPECT_GT(offset.cwiseAbs().maxCoeff(), 1e-5);
  EXPECT_LE(offset.cwiseAbs().maxCoeff(), config.pressing_position_offset_limit_rad + 1e-15);
  Eigen::MatrixXd jr(3, 8);
  for (std::size_t m = 0; m < 8; ++m) {
    jr.col(static_cast<Eigen::Index>(m)) =
        (thumb.point_jacobian - index.point_jacobian).col(static_cast<Eigen::Index>(joints[m]));
  }
  const Vec3 moved = jr * offset;
  EXPECT_GT(moved.dot(side), 0.5 * moved.norm());
}

}  // namespace
}  // namespace ovix::doctor::opposition
