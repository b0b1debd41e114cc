/*
 * Checks the hand model's forward kinematics, its analytic Jacobians, the rotation helpers and the
 * built-in skeleton text against hand-computed values and finite differences. Finger 0 is the
 * thumb, with five joint angles; fingers 1 to 4 have four angles and are stored at `fingers[f -
 * 1]`. The difference tests share one layout of variables: six for the transmitter pose, eleven
 * per finger, which makes 61, then 21 joint angles. `test_model` and `kTheta` supply a pose for
 * them with few zeros, and `angular_rate` turns rotation differences into a vector comparable with
 * the analytic entries.
 */
#include "korvel/hand/hand_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "korvel/hand/jacobian.hpp"
#include "korvel/hand/skeleton_json.hpp"

namespace ovix::korvel {
namespace {

void expect_near(const Vec3& a, const Vec3& b, double tol, const std::string& what = "") {
  // A NaN in either vector makes the norm NaN, and the less-than comparison then fails, so broken
  // arithmetic cannot pass unnoticed.
  EXPECT_LT((a - b).norm(), tol) << what << "\n got " << a.transpose() << "\n want "
                                 << b.transpose();
}

// With equal bones on all five fingers, one table of expected positions serves the thumb and the
// four fingers alike.
HandModel zero_model(const Vec3& bones) {
  HandModel m;
  m.thumb.bones = bones;
  m.fingers.assign(4, FingerModel{});
  for (FingerModel& f : m.fingers) f.bones = bones;
  return m;
}

TEST(FingerFk, ZeroModelLaysBonesAlongMinusZInBothFrames) {
  const HandModel m = zero_model({10, 20, 30});
  const double zeros[5] = {0, 0, 0, 0, 0};
  for (std::size_t finger = 0; finger < 5; ++finger) {
    for (bool wrist : {false, true}) {
      const FingerFk fk = finger_fk(m, finger, zeros, wrist);
      // Bones of 10, 20 and 30 add up along minus Z to 10, 30 and 60. Frames 0 and 1 share the
      // finger's base, and frame 5, the receiver, falls on frame 4 because its offset is zero.
      const Vec3 want[6] = {{0, 0, 0},   {0, 0, 0},   {0, 0, -10},
                            {0, 0, -30}, {0, 0, -60}, {0, 0, -60}};
      for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fk.frames[i].position, want[i]) << finger << " frame " << i;
        EXPECT_EQ(fk.frames[i].rotation, Mat3::Identity());
      }
    }
  }
  const FingerFk index = finger_fk(m, 1, zeros, false);
  EXPECT_EQ(index.joint_count, 4u);
  EXPECT_EQ(index.axes[0], Vec3::UnitX());
  EXPECT_EQ(index.axes[1], Vec3::UnitY());
  EXPECT_EQ(index.axes[2], Vec3::UnitX());
  EXPECT_EQ(index.axes[3], Vec3::UnitX());
  const FingerFk thumb = finger_fk(m, 0, zeros, false);
  // The thumb has one more joint, about Z, ahead of the X, Y, X, X sequence of the other fingers.
  // The Y joint is therefore angle 2 on the thumb but angle 1 elsewhere.
  const Vec3 thumb_axes[5] = {Vec3::UnitZ(), Vec3::UnitX(), Vec3::UnitY(), Vec3::UnitX(),
                              Vec3::UnitX()};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(thumb.axes[j], thumb_axes[j]) << j;
}

TEST(FingerFk, WorkedValues) {
  HandModel m = zero_model({10, 20, 30});
  m.fingers[1].meta_pos = {1, 2, 3};
  const double s = std::sin(0.3), c = std::cos(0.3);
  const double flex[4] = {0.3, 0, 0, 0};
  // Finger 2 is `fingers[1]`, whose base was moved to (1, 2, 3). Turning the straight 60 mm finger
  // by 0.3 about X takes (0, 0, -60) to (0, 60s, -60c), so the tip lands near (1, 19.73, -54.32).
  expect_near(finger_fk(m, 2, flex, false).frames[4].position, {1, 2 + 60 * s, 3 - 60 * c}, 1e-12);
  const double abd[4] = {0, 0.3, 0, 0};
  // The same turn about Y moves the tip towards minus X instead, which pins down the sign of the
  // second angle.
  expect_near(finger_fk(m, 2, abd, false).frames[4].position, {1 - 60 * s, 2, 3 - 60 * c}, 1e-12);

  const double thumb_abd[5] = {0, 0, 0.3, 0, 0};
  const FingerFk thumb = finger_fk(m, 0, thumb_abd, false);
  // The first two thumb joints act on frame 1 and are zero here; the third, about Y, first shows
  // in frame 2.
  EXPECT_EQ(thumb.frames[1].rotation, Mat3::Identity());
  EXPECT_LT((thumb.frames[2].rotation - rot_y(0.3)).norm(), 1e-15);

  m.fingers[0].emf_rx_pos = {0.1, 0.2, 0.3};
  const double bent[4] = {0.2, 0.1, 0.4, 0.3};
  const FingerFk fk = finger_fk(m, 1, bent, false);
  // The receiver offset is expressed in the axes of frame 4, so it has to be rotated before it is
  // added. With a zero receiver rpy, frames 4 and 5 also share one rotation.
  expect_near(fk.frames[5].position,
              fk.frames[4].position + fk.frames[4].rotation * Vec3(0.1, 0.2, 0.3), 1e-13);
  EXPECT_EQ(fk.frames[5].rotation, fk.frames[4].rotation);
}

TEST(FingerFk, SkeletonBaseIsInverted) {
  auto model = parse_skeleton_json(DEFAULT_SKELETON_JSON);
  ASSERT_TRUE(model);
  // The skeleton text gives `emfBase` as (0, -30, -45) without rotation. The model stores the
  // inverse pose, and for a zero rotation that is simply the negated position.
  EXPECT_EQ(model->emf_tx_pos, Vec3(0, 30, 45));
}

TEST(InverseXyzRpy, BothGimbalBranches) {
  const double h = std::numbers::pi / 2;
  auto [p1, r1] = inverse_xyz_rpy({1, 2, 3}, {0, h, 0});
  // The inverse position is -Rᵀp. A pitch of +90° gives Rᵀp = (-3, 2, 1) for p = (1, 2, 3), hence
  // (3, -2, -1). At this pitch roll and yaw turn about the same line, so the expected angles fix
  // both at zero.
  expect_near(p1, {3, -2, -1}, 1e-12);
  expect_near(r1, {0, -h, 0}, 1e-12);
  auto [p2, r2] = inverse_xyz_rpy({1, 2, 3}, {0, -h, 0});
  expect_near(p2, {-3, -2, 1}, 1e-12);
  expect_near(r2, {0, h, 0}, 1e-12);
  // A general pose: composing with its inverse gives the identity.
  const Vec3 p(4, -5, 6), rpy(0.3, -0.4, 2.5);
  auto [ip, irpy] = inverse_xyz_rpy(p, rpy);
  // Matrices are compared rather than angles, because different roll, pitch and yaw triples can
  // describe the same rotation.
  EXPECT_LT((rpy_matrix(irpy) * rpy_matrix(rpy) - Mat3::Identity()).norm(), 1e-14);
  expect_near(rpy_matrix(irpy) * p + ip, Vec3::Zero(), 1e-13);
}

TEST(RotationLog, IdentityHalfTurnsAndGeneralRotations) {
  EXPECT_EQ(rotation_log(Mat3::Identity()), Vec3::Zero());
  // The outer `Vec3` around the last axis turns the Eigen division expression into a plain vector;
  // the braced list needs elements of one type. That axis is already of unit length, since 1 + 4 +
  // 4 = 9.
  for (const Vec3& axis : {Vec3(1, 0, 0), Vec3(0, 1, 0), Vec3(0, 0, 1), Vec3(Vec3(1, 2, 2) / 3)}) {
    const Mat3 r = Eigen::AngleAxisd(std::numbers::pi, axis).toRotationMatrix();
    const Vec3 w = rotation_log(r);
    EXPECT_NEAR(w.norm(), std::numbers::pi, 1e-9);
    // A half turn about an axis equals a half turn about its opposite, so the sign of the result
    // is free and the absolute dot product is tested.
    EXPECT_NEAR(std::abs(w.normalized().dot(axis)), 1, 1e-9);
  }
  const Vec3 axis = Vec3(0.3, -0.5, 0.8).normalized();
  // These angles stay between the two special cases of `rotation_log`: 1e-6 is above the 1e-10 cut
  // to zero, and π - 1e-3 is below the half-turn limit of π - 1e-6.
  for (double angle : {1e-6, 0.4, 2.0, std::numbers::pi - 1e-3}) {
    const Mat3 r = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    expect_near(rotation_log(r), axis * angle, 1e-9);
  }
}

// The transmitter and receiver rotations are made non-zero so that a Jacobian term which vanishes
// at zero angles still has an effect the tests can see.
HandModel test_model() {
  HandModel m = *parse_skeleton_json(DEFAULT_SKELETON_JSON);
  m.emf_tx_pos = {3, 28, 47};
  m.emf_tx_rpy = {0.1, 0.2, 0.3};
  for (std::size_t f = 0; f < 5; ++f) {
    FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
    fm.emf_rx_rpy = {0.05 * static_cast<double>(f + 1), -0.07, 0.11};
    // The parameter vector holds only x and z of this position. A non-zero y shows whether
    // `from_vec` takes it from the model passed as its second argument.
    fm.meta_pos.y() = 1.5;
  }
  return m;
}

constexpr double kTheta[21] = {0.1, 0.3, -0.2, 0.4,  0.5, 0.6, 0.1, 0.7,  0.3, 0.2, -0.1,
                               0.4, 0.5, 0.3,  0.15, 0.6, 0.2, 0.9, -0.2, 0.3, 0.1};

TEST(FingerFk, WristFramesMatchTheWristVariant) {
  const HandModel m = test_model();
  for (std::size_t f = 0; f < 5; ++f) {
    std::span<const double> a(kTheta + theta_offset(f), f == 0 ? 5 : 4);
    const auto via_tx = finger_frames_in_wrist(m, f, a);
    const FingerFk direct = finger_fk(m, f, a, true);
    for (int i = 0; i < 6; ++i) {
      // Both routes must give the same pose: one through the transmitter frame, the other directly
      // in the wrist frame. Positions are in millimetres and get a wider tolerance than the
      // rotation entries, which lie within ±1.
      expect_near(via_tx[i].position, direct.frames[i].position, 1e-10);
      EXPECT_LT((via_tx[i].rotation - direct.frames[i].rotation).norm(), 1e-12);
    }
  }
  // Naming the same finger twice must give a cost of exactly zero, not merely a small one.
  EXPECT_EQ(pinch_distance_cost(m, kTheta, 2, 2, 1.0), 0);
  EXPECT_GT(pinch_distance_cost(m, kTheta, 0, 1, 1.0), 0);
}

TEST(FingerFk, ToVecFromVecRoundTrip) {
  const HandModel m = test_model();
  const std::vector<double> v = m.to_vec();
  // Six transmitter values and five blocks of eleven make 61. The index finger's block starts at 6
  // + 11 = 17, with x and z of its base first, so its first bone is at 17 + 2.
  ASSERT_EQ(v.size(), 61u);
  EXPECT_EQ(v[6], m.thumb.meta_pos.x());
  EXPECT_EQ(v[7], m.thumb.meta_pos.z());
  EXPECT_EQ(v[17 + 2], m.fingers[0].bones[0]);
  EXPECT_EQ(HandModel::from_vec(v, m), m);
  HandModel three = m;
  three.fingers.pop_back();
  // The vector length follows the number of fingers: thumb and three fingers give 6 + 4 · 11 = 50.
  // After the two pushes below there are five fingers besides the thumb, so 6 + 6 · 11 = 72.
  EXPECT_EQ(three.to_vec().size(), 50u);
  three.fingers.push_back(m.fingers[0]);
  three.fingers.push_back(m.fingers[0]);
  EXPECT_EQ(three.to_vec().size(), 72u);
}

/// Finite-difference angular rate: vee((R(+h) − R(−h)) / 2h · Rᵀ).
Vec3 angular_rate(const Mat3& plus, const Mat3& minus, const Mat3& r, double h) {
  const Mat3 w = (plus - minus) / (2 * h) * r.transpose();
  // Differencing leaves a matrix that is skew-symmetric only approximately. Averaging each pair of
  // opposite entries drops the symmetric error; the signs follow the layout of `skew`.
  return {0.5 * (w(2, 1) - w(1, 2)), 0.5 * (w(0, 2) - w(2, 0)), 0.5 * (w(1, 0) - w(0, 1))};
}

TEST(FingerPoseJacobian, MatchesCentralDifferencesInEveryColumn) {
  const HandModel base = test_model();
  std::vector<double> x = base.to_vec();
  x.insert(x.end(), std::begin(kTheta), std::end(kTheta));
  auto frame_at = [&base](const std::vector<double>& v, std::size_t f, std::size_t frame,
                          bool wrist) {
    // `base` provides what the vector leaves out, such as y of the finger bases, so the perturbed
    // models differ from it in the chosen column alone.
    const HandModel m = HandModel::from_vec(std::span(v).first(61), base);
    std::span<const double> a(v.data() + 61 + theta_offset(f), f == 0 ? 5 : 4);
    return finger_fk(m, f, a, wrist).frames[frame];
  };
  const double h = 1e-6;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t frame = 0; frame < 6; ++frame) {
      for (bool wrist : {false, true}) {
        std::span<const double> a(x.data() + 61 + theta_offset(f), f == 0 ? 5 : 4);
        const FingerFk fk = finger_fk(base, f, a, wrist);
        const PoseJacobian jac =
            finger_pose_jacobian(base, fk, f, frame, 6 + 11 * f, 61 + theta_offset(f), wrist);
        EXPECT_EQ(jac.frame_position, fk.frames[frame].position);
        EXPECT_EQ(jac.frame_rotation, fk.frames[frame].rotation);
        const Frame at = fk.frames[frame];
        // All 82 columns are perturbed, including those for which the Jacobian has no entry. Their
        // analytic sum stays zero, so a variable wrongly left out shows up as a mismatch.
        for (std::size_t col = 0; col < x.size(); ++col) {
          std::vector<double> xp = x, xm = x;
          xp[col] += h;
          xm[col] -= h;
          const Frame fp = frame_at(xp, f, frame, wrist), fm = frame_at(xm, f, frame, wrist);
          const Vec3 dp = (fp.position - fm.position) / (2 * h);
          const Vec3 dw = angular_rate(fp.rotation, fm.rotation, at.rotation, h);
          Vec3 ap = Vec3::Zero(), aw = Vec3::Zero();
          for (const JacobianEntry& e : jac.position)
            if (e.column == col) ap += e.d;
          for (const JacobianEntry& e : jac.rotation)
            if (e.column == col) aw += e.d;
          const std::string what = "finger " + std::to_string(f) + " frame " +
                                   std::to_string(frame) + (wrist ? " wrist" : " tx") + " column " +
                                   std::to_string(col);
          // Position derivatives by an angle grow with the lever arm in millimetres, so this
          // tolerance scales with the derivative. Angular rates stay near unit length or below and
          // use a fixed one.
          expect_near(ap, dp, 2e-6 * (1 + dp.norm()), what + " position");
          expect_near(aw, dw, 2e-7, what + " rotation");
        }
      }
    }
  }
}

TEST(FingerPoseJacobian, EntryOrderAndTransmitterRates) {
  HandModel m = test_model();
  const double a[4] = {0.2, 0.1, 0.3, 0.4};
  const FingerFk fk = finger_fk(m, 2, a, false);
  // Finger 2 has its parameters from 6 + 2 · 11 = 28 and its angles from 61 + 5 + 4 = 70.
  const PoseJacobian j = finger_pose_jacobian(m, fk, 2, 5, 28, 70, false);
  std::vector<std::size_t> pos, rot;
  for (const auto& e : j.position) pos.push_back(e.column);
  for (const auto& e : j.rotation) rot.push_back(e.column);
  // The order is that of the pushes, not of the column numbers: the joint columns 70 to 73 come
  // before the receiver offset at 33 to 35. Code that walks the entries must not assume they are
  // sorted.
  EXPECT_EQ(pos, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 28, 29, 30, 31, 32, 70, 71, 72, 73, 33,
                                           34, 35}));
  EXPECT_EQ(rot, (std::vector<std::size_t>{3, 4, 5, 70, 71, 72, 73, 36, 37, 38}));
  // With pitch 0.2 and yaw 0.3 the roll axis is (cos 0.3 · cos 0.2, sin 0.3 · cos 0.2, -sin 0.2).
  expect_near(j.rotation.items[0].d, {0.93629, 0.28963, -0.19867}, 1e-5);
  expect_near(j.rotation.items[1].d, {-std::sin(0.3), std::cos(0.3), 0}, 1e-15);
  const FingerFk wrist_fk = finger_fk(m, 1, a, true);
  const PoseJacobian j0 = finger_pose_jacobian(m, wrist_fk, 1, 0, 17, 66, true);
  // In the wrist frame, frame 0 depends on nothing but x and z of the finger's base: no
  // transmitter, bone or joint acts before it.
  ASSERT_EQ(j0.position.size, 2u);
  EXPECT_EQ(j0.position.items[0].column, 17u);
  EXPECT_EQ(j0.position.items[0].d, Vec3::UnitX());
  EXPECT_EQ(j0.position.items[1].d, Vec3::UnitZ());
  EXPECT_EQ(j0.rotation.size, 0u);
}

TEST(HandModelFk, RootJacobianMatchesDifferencesAndPoseJacobian) {
  const HandModel m = test_model();
  HandModelFk hfk(m);
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    std::vector<double> a(kTheta + theta_offset(f), kTheta + theta_offset(f) + n);
    // The angles must be set before `root_jacobian` and `end_pose`; both crash otherwise, as the
    // death test below shows.
    hfk.set_angles(f, a);
    const Jacobian6x5 j = hfk.root_jacobian(f);
    const Frame at = hfk.end_pose(f);
    for (std::size_t k = 0; k < 5; ++k) {
      if (k >= n) {
        // The matrix has five columns for all fingers, so a finger with four joints must leave the
        // last one at zero.
        EXPECT_EQ(j.col(k), (Eigen::Matrix<double, 6, 1>::Zero())) << f;
        continue;
      }
      const double h = 1e-6;
      std::vector<double> ap = a, am = a;
      ap[k] += h;
      am[k] -= h;
      const Frame fp = finger_fk(m, f, ap, false).frames[5];
      const Frame fm = finger_fk(m, f, am, false).frames[5];
      expect_near(j.block<3, 1>(0, k), (fp.position - fm.position) / (2 * h), 1e-6);
      expect_near(j.block<3, 1>(3, k), angular_rate(fp.rotation, fm.rotation, at.rotation, h),
                  1e-7);
    }
    const FingerFk fk = finger_fk(m, f, a, false);
    // The angle base 100 lies beyond the highest parameter column, 6 + 11 · 4 + 10 = 60, so the
    // test `column >= 100` picks out exactly the joint entries.
    const PoseJacobian pj = finger_pose_jacobian(m, fk, f, 5, 6 + 11 * f, 100, false);
    for (const auto& e : pj.position) {
      if (e.column >= 100) {
        EXPECT_EQ(e.d, Vec3(j.block<3, 1>(0, e.column - 100)));
      }
    }
    for (const auto& e : pj.rotation) {
      if (e.column >= 100) {
        EXPECT_EQ(e.d, Vec3(j.block<3, 1>(3, e.column - 100)));
      }
    }
  }
}

TEST(HandModelFkDeathTest, BrokenInvariantsCrashWithTheirTexts) {
  const HandModel m = zero_model({1, 1, 1});
  const double few[3] = {0, 0, 0};
  // Three angles are too few for the thumb as well as for a finger. The death statements run in a
  // child process, so the test goes on after the crash.
  EXPECT_DEATH(finger_fk(m, 0, std::span(few, 3), false), "thumb FK requires 5 DOF");
  EXPECT_DEATH(finger_fk(m, 1, std::span(few, 3), false), "four-finger FK requires 4 DOF");
  HandModelFk fk(m);
  EXPECT_DEATH(fk.end_pose(1), "set_angles must be called before end_pose");
  EXPECT_DEATH(fk.root_jacobian(1), "set_angles must be called before root_jacobian");
  EXPECT_DEATH(theta_offset(5), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace ovix::korvel
