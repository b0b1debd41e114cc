/*
 * Checks the baked hand model by physics and finite differences instead of stored results for most
 * quantities. The helpers compute potential and kinetic energy body by body, and the tests hold
 * mass_matrix and bias_torques against those energies, while point_jacobians is compared with
 * small joint moves. Poses come from seeded generators, so a failure repeats with the same seed.
 * Joints are numbered in fours, thumb first, and that i / 4 and i % 4 layout runs through the
 * expectations. With PureModel the order matters: write positions(), call update(), then read
 * kinematics, body points or Jacobians.
 */
#include "doctor/opposition/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/counting_new.hpp"

namespace ovix::doctor::opposition {
namespace {

/// A pose away from every symmetry: a few tenths of a radian on every joint.
JointVector bent_pose(unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> angle(-0.6, 0.6);
  JointVector q;
  for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = angle(gen);
  return q;
}

Vec3 vec(const Triple& t) { return {t[0], t[1], t[2]}; }

/// The potential energy of the bodies at `q` (gravity of the model).
double potential_energy(const BakedHandModel& m, const JointVector& q) {
  // Each body adds −m g·c, with its centre c taken to the world frame, so raising a body against
  // gravity raises the sum. The zero level is the world origin; it drops out of the differences
  // taken in BiasTorques.
  const KinematicState k = forward_kinematics(m, q);
  double v = 0;
  for (std::size_t i = 0; i < kJoints; ++i) {
    const Vec3 c = k.rotations[i] * vec(m.bodies[i].center_of_mass) + k.origins[i];
    v -= m.bodies[i].mass * vec(m.gravity).dot(c);
  }
  return v;
}

/// The bodies' kinetic energy at (q, q̇), from each body's own motion: the velocity of its
/// centre and its angular velocity (the sum of the world axes' rates along its chain).
double kinetic_energy(const BakedHandModel& m, const JointVector& q, const JointVector& qd) {
  // The side is read from the first letter of the name. Masses, inertias and centres come from
  // `m`, but frames and axes come from this fresh model, so an edited copy of `m` with other joint
  // geometry would mix two hands.
  PureModel model(m.name[0] == 'l' ? 0 : 1);
  model.positions() = q;
  model.update();
  const KinematicState& k = model.kinematics();
  double t = 0;
  for (std::size_t i = 0; i < kJoints; ++i) {
    const Vec3 c = k.rotations[i] * vec(m.bodies[i].center_of_mass) + k.origins[i];
    // Only the position Jacobian is needed here, so the direction passed in is arbitrary.
    const auto [jp, jw] = model.point_jacobians(c, Vec3::UnitX(), i);
    const Vec3 v = jp * qd;
    Vec3 w = Vec3::Zero();
    // Follows the parents down to the root, whose parent is −1. For body 6 it adds the rates of
    // joints 6, 5 and 4.
    for (int j = static_cast<int>(i); j >= 0; j = m.bodies[static_cast<std::size_t>(j)].parent) {
      w += k.axes[static_cast<std::size_t>(j)] * qd[j];
    }
    // `r` turns the principal inertia frame into the world frame, so r·I·rᵀ is the inertia in the
    // same frame as `w`.
    const Mat3 r = k.rotations[i] * quaternion_rotation(m.bodies[i].inertia_orientation);
    const Mat3 ic = r * vec(m.bodies[i].principal_inertia).asDiagonal() * r.transpose();
    t += 0.5 * m.bodies[i].mass * v.squaredNorm() + 0.5 * w.dot(ic * w);
  }
  return t;
}

TEST(OppositionModel, TablesAndForwardKinematicsAtRest) {
  const BakedHandModel& left = baked_hand_model(0);
  // An index other than 0 or 1 is accepted too: 7 gives the right hand.
  const BakedHandModel& right = baked_hand_model(7);
  EXPECT_STREQ(left.name, "left");
  EXPECT_STREQ(right.name, "right");
  const KinematicState k = forward_kinematics(left, JointVector::Zero());
  EXPECT_TRUE(k.origins[0].isApprox(Vec3(0.017208, 0.008138, 0.01646), 1e-12));
  // Axes: flexion (−1, 0, 0) on the left, (1, 0, 0) on the right; abduction (0, 1, 0).
  for (std::size_t i = 0; i < kJoints; ++i) {
    // The second joint of each finger (1, 5, 9, 13, 17) abducts and the rest flex. For those five
    // the left's −flex is −0.0, which still compares equal to 0.
    const double flex = i % 4 == 1 ? 0.0 : 1.0;
    EXPECT_EQ(vec(left.bodies[i].axis), Vec3(-flex, 1 - flex, 0)) << i;
    EXPECT_EQ(vec(right.bodies[i].axis), Vec3(flex, 1 - flex, 0)) << i;
    // The larger value belongs to the first joint of each finger and to joint 1, the thumb's
    // second; joint 5, for example, has 0.0002.
    const double armature = (i % 4 == 0 || i == 1) ? 0.0005 : 0.0002;
    EXPECT_EQ(left.bodies[i].armature, armature) << i;
    EXPECT_EQ(left.bodies[i].mass, right.bodies[i].mass) << i;
    EXPECT_EQ(left.bodies[i].parent, i % 4 == 0 ? -1 : static_cast<int>(i) - 1) << i;
  }
  // Both sides add four numbers in the same order, so they round alike and an exact comparison is
  // possible.
  EXPECT_EQ(
      left.bodies[16].mass + left.bodies[17].mass + left.bodies[18].mass + left.bodies[19].mass,
      0.0116 + 0.0304 + 0.0188 + 0.008);
  EXPECT_EQ(vec(left.bodies[18].position), Vec3(-0.0001, 0, -0.0336));
  EXPECT_EQ(vec(right.bodies[0].position), Vec3(0.01721, 0.008138, -0.016458));
  EXPECT_EQ(vec(right.bodies[4].position), Vec3(0.0226524, -0.00332516, -0.069978));
  // Contact points: the pad point moved 0.4 mm into the pad.
  for (std::size_t f = 0; f < kFingers; ++f) {
    // The difference runs from the contact point to the pad point. Its positive product with the
    // normal means the normal points out of the pad.
    const Vec3 depth = vec(left.pad_points[f]) - vec(left.pad_contact_points[f]);
    EXPECT_NEAR(depth.dot(vec(left.pad_normals[f])), 0.0004, 1e-9) << f;
  }
  // A quaternion of zeros is the identity.
  EXPECT_EQ(quaternion_rotation({0, 0, 0, 0}), Mat3::Identity());
  EXPECT_EQ(quaternion_rotation({NAN, 0, 0, 0}), Mat3::Identity());
  // Shows that the scalar part comes first: with x in front this would be a half turn about x, not
  // the identity.
  EXPECT_TRUE(quaternion_rotation({2, 0, 0, 0}).isApprox(Mat3::Identity()));
}

TEST(OppositionModel, RightIsTheMirrorOfLeft) {
  // Across the x-z plane: y turned, the same angles. The right thumb root and the fingertip
  // and pad rows are the hand's own right rows, a fraction of a millimetre off the mirror.
  const BakedHandModel& left = baked_hand_model(0);
  const BakedHandModel& right = baked_hand_model(1);
  const Eigen::DiagonalMatrix<double, 3> mirror(1, -1, 1);
  for (unsigned seed : {1u, 2u, 3u}) {
    const JointVector q = bent_pose(seed);
    const KinematicState l = forward_kinematics(left, q);
    const KinematicState r = forward_kinematics(right, q);
    // The thumb's joints 0 to 3 are left out of the tight comparison, because its root differs
    // slightly between the hands (x is 0.017208 on the left, 0.01721 on the right). They get the
    // looser 0.1 mm bound below.
    for (std::size_t i = 4; i < kJoints; ++i) {
      EXPECT_TRUE(r.origins[i].isApprox(mirror * l.origins[i], 1e-12)) << i;
      // The mirror is applied on both sides. Applied once it would give a determinant of −1, which
      // is no rotation.
      EXPECT_TRUE(r.rotations[i].isApprox(mirror * l.rotations[i] * mirror.toDenseMatrix(), 1e-12))
          << i;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_LT((r.origins[i] - mirror * l.origins[i]).norm(), 1e-4) << i;
    }
  }
}

TEST(OppositionModel, MassMatrixStructureAndEnergy) {
  for (std::uint8_t side : {0, 1}) {
    const BakedHandModel& m = baked_hand_model(side);
    for (unsigned seed : {4u, 5u}) {
      const JointVector q = bent_pose(seed);
      const KinematicState k = forward_kinematics(m, q);
      const MassMatrix mm = mass_matrix(m, k);
      EXPECT_TRUE(mm.isApprox(mm.transpose(), 1e-14));
      for (std::size_t i = 0; i < kJoints; ++i) {
        // The bodies can only add inertia about an axis, so the armature is a lower bound for the
        // diagonal.
        EXPECT_GE(mm(i, i), m.bodies[i].armature) << i;
        for (std::size_t j = 0; j < kJoints; ++j) {
          // Fingers share no moving body, so their coupling must be exactly zero, not just small.
          if (i / 4 != j / 4) {
            EXPECT_EQ(mm(i, j), 0.0) << i << "," << j;
          }
        }
      }
      // Positive definite.
      EXPECT_EQ(mm.llt().info(), Eigen::Success);
      // ½ q̇ᵀ (M − armature) q̇ is the bodies' kinetic energy.
      const JointVector qd = bent_pose(seed + 10) * 3.0;
      // Armature sits on the diagonal of the matrix but belongs to no body in kinetic_energy, so
      // it is taken off before the two are compared.
      MassMatrix bodies_only = mm;
      for (std::size_t i = 0; i < kJoints; ++i) bodies_only(i, i) -= m.bodies[i].armature;
      const double from_matrix = 0.5 * qd.dot(bodies_only * qd);
      const double direct = kinetic_energy(m, q, qd);
      // Keeps the division below meaningful and rules out agreement at zero.
      EXPECT_GT(direct, 0);
      EXPECT_NEAR(from_matrix, direct, 1e-12 * std::max(1.0, direct)) << int(side);
      // The absolute bound above is weak for small energies. At 1e-4 it allows a relative error of
      // 1e-8, while this ratio asks for 1e-9.
      EXPECT_NEAR(from_matrix / direct, 1.0, 1e-9);
    }
  }
}

TEST(OppositionModel, BiasTorques) {
  const BakedHandModel& m = baked_hand_model(0);
  const JointVector q = bent_pose(6);
  const KinematicState k = forward_kinematics(m, q);
  // Without velocity: the gradient of the potential energy.
  const JointVector gravity = bias_torques(m, k, JointVector::Zero());
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    constexpr double h = 1e-6;
    JointVector up = q, down = q;
    up[i] += h;
    down[i] -= h;
    const double numeric = (potential_energy(m, up) - potential_energy(m, down)) / (2 * h);
    EXPECT_NEAR(gravity[i], numeric, 1e-9) << i;
  }
  EXPECT_GT(gravity.cwiseAbs().maxCoeff(), 1e-4);  // the bodies do weigh something
  // Without gravity and velocity: nothing.
  BakedHandModel weightless = m;
  // Only gravity changes in the copy, so the kinematics `k` computed from `m` still apply to it.
  weightless.gravity = {0, 0, 0};
  EXPECT_TRUE(bias_torques(weightless, k, JointVector::Zero()).isZero(1e-15));
  // The velocity terms: the time derivative of M q̇ minus ∂T/∂q (Lagrange, q̈ = 0),
  // from central differences along the motion.
  const JointVector qd = bent_pose(7) * 2.0;
  const JointVector coriolis = bias_torques(weightless, k, qd);
  constexpr double h = 1e-6;
  // Stepping along q̇ itself makes the difference of the two matrices over 2h the time derivative
  // of M. The constant armature cancels, which matches kinetic_energy leaving it out.
  const MassMatrix m_up = mass_matrix(m, forward_kinematics(m, q + h * qd));
  const MassMatrix m_down = mass_matrix(m, forward_kinematics(m, q - h * qd));
  const JointVector dm_qd = (m_up - m_down) * qd / (2 * h);
  JointVector dt_dq;
  for (Eigen::Index i = 0; i < q.size(); ++i) {
    JointVector up = q, down = q;
    up[i] += h;
    down[i] -= h;
    // q̇ is held fixed while one angle moves, as the partial derivative ∂T/∂q requires.
    dt_dq[i] = (kinetic_energy(m, up, qd) - kinetic_energy(m, down, qd)) / (2 * h);
  }
  const JointVector expected = dm_qd - dt_dq;
  // Without this, a bias that is zero throughout could agree with an expectation that is zero too.
  EXPECT_GT(expected.cwiseAbs().maxCoeff(), 1e-6);
  for (Eigen::Index i = 0; i < q.size(); ++i) EXPECT_NEAR(coriolis[i], expected[i], 1e-8) << i;
}

TEST(OppositionModel, PointJacobiansAndBodyPoints) {
  PureModel model(0);
  model.positions() = bent_pose(8);
  model.update();
  // Body 3's point is the thumb's fingertip; body 1's its centre of mass.
  const BakedHandModel& m = model.model();
  EXPECT_TRUE(model.body_point(3).isApprox(model.body_rotation(3) * vec(m.tip_offsets[0]) +
                                           model.body_position(3)));
  EXPECT_TRUE(model.body_point(1).isApprox(
      model.body_rotation(1) * vec(m.bodies[1].center_of_mass) + model.body_position(1)));
  // Covers the thumb's tip, a body in the middle of a chain and the last body of the last finger.
  for (std::size_t body : {3u, 10u, 19u}) {
    const Vec3 point = model.body_point(body);
    const Vec3 direction = model.body_rotation(body) * Vec3(0.3, -0.2, 0.9).normalized();
    const auto [jp, jd] = model.point_jacobians(point, direction, body);
    const std::size_t finger = body / 4;
    for (std::size_t j = 0; j < kJoints; ++j) {
      // Only joints of the same finger at or before the body move it. For body 10 these are 8, 9
      // and 10; joint 11 lies further out and must give a zero column.
      const bool on_chain = j / 4 == finger && j <= body;
      if (!on_chain) {
        EXPECT_TRUE(jp.col(j).isZero(0.0)) << body << ":" << j;
        EXPECT_TRUE(jd.col(j).isZero(0.0)) << body << ":" << j;
        continue;
      }
      // Central differences of the body-fixed point and direction.
      const Mat3 r = model.body_rotation(body);
      // Point and direction are expressed in the body's frame once, then carried along by the
      // displaced models, so they stay fixed to the body.
      const Vec3 local_p = r.transpose() * (point - model.body_position(body));
      const Vec3 local_d = r.transpose() * direction;
      constexpr double h = 1e-6;
      // Separate models take the displacement, leaving `model` in the pose at which the Jacobians
      // were computed.
      PureModel up(0), down(0);
      up.positions() = model.positions();
      down.positions() = model.positions();
      up.positions()[j] += h;
      down.positions()[j] -= h;
      up.update();
      down.update();
      const Vec3 dp = (up.body_rotation(body) * local_p + up.body_position(body) -
                       down.body_rotation(body) * local_p - down.body_position(body)) /
                      (2 * h);
      const Vec3 dd =
          (up.body_rotation(body) * local_d - down.body_rotation(body) * local_d) / (2 * h);
      EXPECT_LT((jp.col(j) - dp).norm(), 1e-8) << body << ":" << j;
      EXPECT_LT((jd.col(j) - dd).norm(), 1e-8) << body << ":" << j;
      // A joint on the chain must really move the point, otherwise two zero columns would agree.
      EXPECT_GT(jp.col(j).norm(), 1e-4) << body << ":" << j;
    }
  }
  // Caught by hand because the message is checked as well as the type. 20 is the first index past
  // the last body.
  try {
    (void)model.point_jacobians(Vec3::Zero(), Vec3::UnitZ(), 20);
    ADD_FAILURE() << "body 20 was taken";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "body id 20 is out of range");
  }
}

TEST(OppositionModel, UpdateAllocatesNothing) {
  PureModel model(1);
  model.positions() = bent_pose(9);
  model.velocities() = bent_pose(10);
  // Counts operator new on this thread (fixed-size Eigen never reaches the heap at all).
  const std::size_t before = t_allocations;
  for (int i = 0; i < 10; ++i) model.update();
  EXPECT_EQ(t_allocations, before);
  model.zero_velocities();
  EXPECT_TRUE(model.velocities().isZero(0.0));
}

TEST(OppositionModel, SelectJointColumns) {
  Eigen::MatrixXd j(2, kJoints);
  // Column c holds (c, −c), so each picked column tells which joint it came from.
  for (Eigen::Index c = 0; c < j.cols(); ++c) j.col(c) = Eigen::Vector2d(c, -c);
  PureModel model(0);
  // Deliberately unsorted: the result has to follow the order of the request, not that of the
  // matrix.
  const std::size_t joints[] = {7, 0, 3};
  const Eigen::MatrixXd picked = select_joint_columns(j, model.column_of_joint(), joints);
  ASSERT_EQ(picked.cols(), 3);
  EXPECT_EQ(picked(0, 0), 7);
  EXPECT_EQ(picked(1, 0), -7);
  EXPECT_EQ(picked(0, 1), 0);
  EXPECT_EQ(picked(0, 2), 3);
  const std::size_t bad[] = {20};
  EXPECT_THROW((void)select_joint_columns(j, model.column_of_joint(), bad), std::out_of_range);
}

TEST(OppositionModel, TaskFrames) {
  const BakedHandModel& m = baked_hand_model(0);
  const TaskPointOffsets baked = baked_task_point_offsets(m);
  auto frames = project_task_frames(m, baked);
  ASSERT_TRUE(frames) << frames.error();
  for (std::size_t f = 0; f < kFingers; ++f) {
    EXPECT_EQ(frames->tip_bodies[f], 4 * f + 3);
    const Vec3& l = frames->longitudinal_axes[f];
    const Vec3& s = frames->lateral_axes[f];
    EXPECT_NEAR(l.norm(), 1.0, 1e-12);
    EXPECT_NEAR(s.norm(), 1.0, 1e-12);
    // The longitudinal axis points from the pad point back toward the origin of the tip body.
    EXPECT_TRUE(l.isApprox(-vec(m.pad_points[f]).normalized()));
    EXPECT_NEAR(s.dot(l), 0.0, 1e-12);
    EXPECT_TRUE(frames->task_points[f].isApprox(vec(m.pad_points[f]) +
                                                baked.task_point_longitudinal_m[f] * l +
                                                baked.task_point_lateral_m[f] * s));
  }
  // The lateral axis leans toward the opposing fingertip (the thumb's toward the index's).
  const KinematicState rest = forward_kinematics(m, JointVector::Zero());
  for (std::size_t f = 0; f < kFingers; ++f) {
    // Body 7 is the index fingertip and body 3 the thumb's.
    const std::size_t tip = 4 * f + 3, other = f == 0 ? 7 : 3;
    // The transposed rotation brings the world offset into the tip's own frame, where the lateral
    // axis is given.
    const Vec3 d = rest.rotations[tip].transpose() * (rest.origins[other] - rest.origins[tip]);
    EXPECT_GE(frames->lateral_axes[f].dot(d), 0.0) << f;
  }
  // Base points of the caller's.
  std::array<Vec3, kFingers> bases;
  for (auto& b : bases) b = Vec3(0.001, 0.002, 0.003);
  auto moved = project_task_frames(m, baked, bases);
  ASSERT_TRUE(moved);
  // The given base replaces the pad point as the start of the offsets, here 10 mm along and 1.5 mm
  // across. The reported pad points stay the baked ones.
  EXPECT_TRUE(moved->task_points[2].isApprox(Vec3(0.001, 0.002, 0.003) +
                                             0.01 * moved->longitudinal_axes[2] +
                                             0.0015 * moved->lateral_axes[2]));
  EXPECT_EQ(moved->pad_points[2], vec(m.pad_points[2]));

  // Applies one change to a fresh copy of the baked offsets and returns the error text, so the
  // cases do not affect each other.
  const auto refused = [&](auto change) {
    TaskPointOffsets o = baked;
    change(o);
    auto r = project_task_frames(m, o);
    return r ? std::string("accepted") : r.error();
  };
  const std::string reprojection =
      "runtime task-point re-projection requires collision geometry; use baked offsets";
  // Together with the 1e-13 case below this brackets the tolerance: a nanometre off is refused,
  // rounding noise is not.
  EXPECT_EQ(refused([](TaskPointOffsets& o) { o.task_point_longitudinal_m[0] += 1e-9; }),
            reprojection);
  // A negative lateral offset is a valid value that merely differs from the baked one, whereas a
  // negative depth is refused as invalid.
  EXPECT_EQ(refused([](TaskPointOffsets& o) { o.task_point_lateral_m[1] = -0.0015; }),
            reprojection);
  EXPECT_EQ(refused([](TaskPointOffsets& o) { o.task_point_depth_m[4] = -0.0004; }),
            "invalid task point offsets");
  EXPECT_EQ(refused([](TaskPointOffsets& o) { o.task_point_lateral_m[3] = NAN; }),
            "invalid task point offsets");
  EXPECT_EQ(refused([](TaskPointOffsets& o) { o.task_point_longitudinal_m[2] = NAN; }),
            "invalid task point offsets");
  EXPECT_EQ(refused([](TaskPointOffsets& o) { o.task_point_longitudinal_m[0] += 1e-13; }),
            "accepted");
  // −0 is a depth of zero: not negative, but not the baked depth either.
  EXPECT_EQ(refused([](TaskPointOffsets& o) { o.task_point_depth_m[0] = -0.0; }), reprojection);
}

}  // namespace
}  // namespace ovix::doctor::opposition
