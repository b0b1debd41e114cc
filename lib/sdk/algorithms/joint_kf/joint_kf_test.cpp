/*
 * Checks the joint filter from the constants set at construction up to its full predict-and-update
 * step, using synthetic IMU, EMF and QP values. The estimation cases share one order of calls:
 * chain and mounting rotations first, then IMU samples, then an anchor, after which the `trusted`
 * flag decides whether a finger step merely propagates or also corrects. One case coasts on a
 * simulated finger whose true angles are known and measures the drift. Another recomputes each
 * untrusted step in plain dense matrices from the state held before it and compares state and
 * covariance.
 */
#include "sdk/algorithms/joint_kf/joint_kf.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "sdk/device/glove/handlers/hand_model.hpp"

namespace ovix::sdk::algorithms {
namespace {

constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
// An accelerometer at rest reads the reaction to gravity, so a level IMU measures +g along the
// axis that points up. Initializing an attitude with this vector leaves it at the identity.
const Vec3 kGravityUp(0, 0, 9.80665);

// Takes the chain from the built-in left-hand model. An unknown finger name leaves `value()` with
// nothing to return, so it throws and the test fails there.
FingerChain chain_of(std::string_view finger) {
  return FingerChain::from_urdf(glove::builtin_hand_urdf(HandSide::Left), finger).value();
}

TEST(JointKf, ProcessNoiseAndCouplingWeights) {
  JointKf finger(0.002, false);
  const KfMatrix& q = finger.process_noise();
  ASSERT_EQ(q.rows(), 4);
  for (int i = 0; i < 2; ++i) {
    // The expected block is white acceleration noise of density 60 integrated over dt = 0.002:
    // 60·dt³/3 = 1.6e-7 for the angle, 60·dt²/2 = 1.2e-4 for the cross term and 60·dt = 0.12 for
    // the rate.
    EXPECT_NEAR(q(i, i), 1.6e-7, 1e-20);
    EXPECT_NEAR(q(i, 2 + i), 1.2e-4, 1e-17);
    EXPECT_NEAR(q(2 + i, i), 1.2e-4, 1e-17);
    EXPECT_NEAR(q(2 + i, 2 + i), 0.12, 1e-15);
  }
  EXPECT_EQ(q(0, 1), 0.0);
  const auto& c = finger.coupling();
  // Flexion is shared by joints 0, 2 and 3 with weights that add up to 1 (0.2174 + 0.4565 +
  // 0.3261), so the parameter is the finger's total bend. Joint 1 takes abduction alone, with
  // weight 1.
  EXPECT_NEAR(c(0, 1), 0.2174, 1e-4);
  EXPECT_NEAR(c(2, 1), 0.4565, 1e-4);
  EXPECT_NEAR(c(3, 1), 0.3261, 1e-4);
  EXPECT_EQ(c(1, 0), 1.0);
  JointKf thumb(0.002, true);
  EXPECT_EQ(thumb.process_noise().rows(), 6);
  EXPECT_NEAR(thumb.coupling()(1, 2), 0.3717, 1e-4);
  EXPECT_NEAR(thumb.coupling()(3, 2), 0.3050, 1e-4);
  EXPECT_NEAR(thumb.coupling()(4, 2), 0.3233, 1e-4);
  // The thumb state holds three angles, then three rates, so index 3 is the first rate. The
  // starting deviations are 0.5 rad for an angle and 1 rad/s for a rate.
  EXPECT_EQ(thumb.covariance()(0, 0), 0.25);
  EXPECT_EQ(thumb.covariance()(3, 3), 1.0);
}

TEST(JointKf, MountRuleAndTwoAxisModel) {
  JointKf kf(0.002, false);
  kf.set_r_dh_imu(kIdentity);
  kf.set_chain(chain_of("index"));
  EXPECT_FALSE(kf.has_mount()) << "r_dh_imu without r_rx_imu never fuses";
  EXPECT_TRUE(kf.has_two_axis());
  kf.set_r_rx_imu(kIdentity);
  ASSERT_TRUE(kf.has_mount());
  EXPECT_EQ(*kf.mount(), Mat3::Identity()) << "r_dh_imu overrides the hand-model path";
  JointKf model_path(0.002, false);
  model_path.set_chain(chain_of("index"));
  model_path.set_r_rx_imu(kIdentity);
  // Without `r_dh_imu` the mount is coil_rotation · r_rx_imu. With the identity as the second
  // factor, the coil rotation itself must come out.
  EXPECT_NEAR((*model_path.mount() - chain_of("index").coil_rotation).norm(), 0, 1e-15);

  JointKf thumb(0.002, true);
  thumb.set_chain(chain_of("thumb"));
  EXPECT_FALSE(thumb.has_two_axis());
  JointKf finger_with_thumb_chain(0.002, false);
  // The two-axis model describes a finger by one abduction and one flexion axis, which does not
  // fit five movable joints. The chain's shape therefore matters here, not just the `is_thumb`
  // argument.
  finger_with_thumb_chain.set_chain(chain_of("thumb"));  // 5 movable joints
  EXPECT_FALSE(finger_with_thumb_chain.has_two_axis());
}

TEST(JointKf, NonFiniteSamplesAndShortAnchorsChangeNothing) {
  JointKf kf(0.002, false);
  kf.set_chain(chain_of("index"));
  kf.set_r_rx_imu(kIdentity);
  const double nan = std::nan("");
  // A non-finite value in either reading must reject the whole sample before it is counted or
  // reaches the attitude. Here it is the acceleration, further down the angular velocity.
  kf.step_finger_imu(Vec3(nan, 0, 9.8), Vec3::Zero());
  EXPECT_EQ(kf.sample_count(), 0u);
  kf.step_finger_imu(kGravityUp, Vec3(0.1, 0, 0));
  EXPECT_EQ(kf.sample_count(), 1u);
  const Mat3 before = kf.relative_orientation();
  kf.step_finger_imu(kGravityUp, Vec3(0, nan, 0));
  EXPECT_EQ(kf.sample_count(), 1u);
  EXPECT_EQ(kf.relative_orientation(), before);
  kf.step_palm_imu(kGravityUp, Vec3(0, 0, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(kf.palm_attitude().q.coeffs(), Eigen::Quaterniond::Identity().coeffs());

  // The index chain has four movable joints, so three angles are too few and the anchor must be
  // refused as a whole.
  const std::vector<double> short_q{0.1, 0.2, 0.3};
  kf.anchor(short_q);
  EXPECT_FALSE(kf.anchored());
  const std::vector<double> nan_q{0.1, nan, 0.3, 0.2};
  kf.anchor(nan_q);
  EXPECT_FALSE(kf.anchored());
  const std::vector<double> q{0.2, 0.1, 0.3, 0.2, 99};  // extra values are ignored
  kf.anchor(q);
  EXPECT_TRUE(kf.anchored());
  ASSERT_TRUE(kf.wrist_alignment());
  // Right after anchoring the angle part follows the QP angles closely.
  const auto angles = kf.joint_angles();
  // Joint 1 depends on abduction alone, so its 0.1 rad must come back nearly unchanged. Joints 0
  // and 3 are both given 0.2 but have different flexion weights, so no θ reproduces them exactly
  // and they are not compared.
  EXPECT_NEAR(angles[1], 0.1, 1e-3);
  // A finger has four joints; the fifth value is padding and must not pick up the 99 passed in.
  EXPECT_EQ(angles[4], 0.0);
}

TEST(JointKf, BlendStartsAdvancesAndEnds) {
  JointKf kf(0.002, false);
  EXPECT_EQ(kf.blend_progress(), 1.0);
  EXPECT_FALSE(kf.blend_active());
  kf.advance_blend(0.5, 1.0);  // no blend running
  EXPECT_EQ(kf.blend_progress(), 1.0);
  kf.start_blend(0.01, 0);
  EXPECT_TRUE(kf.blend_active());
  EXPECT_EQ(kf.blend_progress(), 0.0);
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    kf.advance_blend(bad, 1.0);
    EXPECT_EQ(kf.blend_progress(), 0.0) << bad;
  }
  // With the floor the fraction is 0.0005 / 0.001 = 0.5; without it this would divide by zero.
  kf.advance_blend(0.0005, 0.0);  // the scale is floored at 0.001
  EXPECT_NEAR(kf.blend_progress(), 0.5, 1e-12);
  // This adds 0.6 / 1.0 to the 0.5 already reached. The sum of 1.1 is capped at 1, and reaching 1
  // ends the blend.
  kf.advance_blend(0.6, 1.0);
  EXPECT_EQ(kf.blend_progress(), 1.0);
  EXPECT_FALSE(kf.blend_active());

  // Motion of the finger IMU carries the blend: target 0.1 rad, threshold 0.01 rad.
  JointKf moving(0.002, false);
  moving.step_finger_imu(kGravityUp, Vec3::Zero());
  moving.start_blend(0.01, 0.1);
  // Each sample turns the IMU by 1 rad/s · 0.002 s = 0.002 rad, so 25 of them cover half of the
  // 0.1 rad target. The 40 that follow bring the total to 0.13 rad, past the end.
  for (int i = 0; i < 25; ++i) moving.step_finger_imu(kGravityUp, Vec3(1.0, 0, 0));  // 0.05 rad
  EXPECT_NEAR(moving.blend_progress(), 0.5, 0.05);
  EXPECT_TRUE(moving.blend_active());
  for (int i = 0; i < 40; ++i) moving.step_finger_imu(kGravityUp, Vec3(1.0, 0, 0));
  EXPECT_EQ(moving.blend_progress(), 1.0);
  EXPECT_FALSE(moving.blend_active());
}

TEST(JointKf, AttitudeStillTestStartsTheTiltCorrectionAfterPointThreeSeconds) {
  AttitudeFilter f;
  f.initialize(kGravityUp);
  const Vec3 bias(0.03, 0, 0);  // within the still limit
  // 149 · 0.002 s = 0.298 s, just under the limit. The next three reach 0.304 s rather than
  // stopping at exactly 0.3, where rounding in the sum could decide the result.
  for (int i = 0; i < 149; ++i) f.update(bias, kGravityUp, 0.002);
  EXPECT_LT(f.still_time, 0.3);
  EXPECT_EQ(f.bias, Vec3::Zero());
  for (int i = 0; i < 3; ++i) f.update(bias, kGravityUp, 0.002);
  EXPECT_GE(f.still_time, 0.3);
  EXPECT_NE(f.bias, Vec3::Zero()) << "the bias estimate moves once the filter is still";
  // A single disturbed sample clears the whole still time, so the 0.3 s must be continuous and
  // cannot be collected from separate pauses.
  f.update(bias, Vec3(0, 0, 9.80665 + 0.2), 0.002);  // one sample outside the limits
  EXPECT_EQ(f.still_time, 0.0);
  // Upside down: the first sample gives a half-turn.
  AttitudeFilter g;
  // Measured and wanted directions are exactly opposite here, so their cross product is zero and
  // gives no rotation axis. The result must still be a valid half-turn about some perpendicular
  // axis.
  g.initialize(-kGravityUp);
  EXPECT_NEAR((g.rotation() * Vec3(0, 0, -1) - Vec3(0, 0, 1)).norm(), 0, 1e-9);
  AttitudeFilter h;
  h.initialize(Vec3(9.8, 0, 0));
  EXPECT_NEAR((h.rotation() * Vec3(1, 0, 0) - Vec3(0, 0, 1)).norm(), 0, 1e-9);
}

// A palm lying still and a finger IMU turning: the yaw alignment replaces M at the first
// accepted sample and moves it by 0.5 % of the rest at the next.
TEST(JointKf, YawAlignmentFirstSampleReplacesThenBlendsByHalfAPercent) {
  JointKf kf(0.002, false);
  kf.set_chain(chain_of("index"));
  kf.set_r_rx_imu(kIdentity);
  kf.set_b_palm_planted(kIdentity);
  // Both attitudes start level and without rotation, so the relative orientation is the identity
  // and the alignment found below comes from the EMF orientation alone.
  kf.step_palm_imu(kGravityUp, Vec3::Zero());
  kf.step_finger_imu(kGravityUp, Vec3::Zero());
  // A quaternion holds half the rotation angle, hence 0.25 for a turn of 0.5 rad.
  const std::array<double, 4> about_z{0, 0, std::sin(0.25), std::cos(0.25)};  // 0.5 rad about z
  kf.update_emf(about_z, 0.84);
  EXPECT_FALSE(kf.yaw_aligned()) << "confidence under 0.85";
  kf.update_emf(about_z, 0.9);
  ASSERT_TRUE(kf.yaw_aligned());
  const Mat3 m1 = kf.yaw_alignment();
  EXPECT_NEAR(rotation_log(m1).z(), 0.5, 1e-9);
  const std::array<double, 4> about_z2{0, 0, std::sin(0.5), std::cos(0.5)};  // 1 rad
  kf.update_emf(about_z2, 0.9);
  // From 0.5 rad towards 1 rad, half a percent of the remaining 0.5 rad is 0.0025, so 0.5025 rad
  // is expected.
  EXPECT_NEAR(rotation_log(kf.yaw_alignment()).z(), 0.5 + 0.005 * 0.5, 1e-9);
}

TEST(JointKf, ResetKeepsTheChainAndMountsButForgetsTheEstimation) {
  JointKf kf(0.002, false);
  kf.set_chain(chain_of("index"));
  kf.set_r_rx_imu(kIdentity);
  kf.set_r_dh_imu(kIdentity);
  kf.set_b_palm_planted(kIdentity);
  kf.step_palm_imu(kGravityUp, Vec3::Zero());
  kf.step_finger_imu(kGravityUp, Vec3::Zero());
  kf.update_emf({0, 0, 0, 1}, 0.9);
  const std::vector<double> q{0.2, 0.1, 0.3, 0.2};
  kf.anchor(q);
  // Confirms that there is something to forget; otherwise the checks after the reset could pass on
  // a filter that had never been anchored or aligned.
  ASSERT_TRUE(kf.anchored() && kf.yaw_aligned());
  kf.reset();
  EXPECT_FALSE(kf.anchored());
  EXPECT_FALSE(kf.yaw_aligned());
  EXPECT_FALSE(kf.wrist_alignment());
  EXPECT_EQ(kf.sample_count(), 0u);
  EXPECT_TRUE(kf.has_chain());
  EXPECT_TRUE(kf.has_two_axis());
  EXPECT_TRUE(kf.has_mount());
  EXPECT_EQ(kf.joint_angles(), (std::array<double, 5>{}));
}

// The truth of a synthetic index finger: θ = (abduction, flexion) over time, its joint angles
// C·θ and the finger IMU's readings with the IMU mounted by `mount` on the distal link and the
// palm lying still in the wrist frame (z up).
struct SyntheticFinger {
  FingerChain chain = chain_of("index");
  // A tilt about a skewed axis, so a swapped or transposed rotation in the mount path does not
  // cancel out by symmetry.
  Mat3 mount = axis_rotation(Vec3(1, 2, 3).normalized(), 0.7);
  // Has no initial value: the test must copy the filter's coupling into it before `q` or
  // `imu_rotation` is called.
  Eigen::Matrix<double, 4, 2> c;

  // Abduction swings by ±0.15 rad and flexion between 0.2 and 1.2 rad, at unrelated frequencies so
  // that the two do not move in step.
  Eigen::Vector2d theta(double t) const {
    return {0.15 * std::sin(2.1 * t), 0.7 + 0.5 * std::sin(3.3 * t)};
  }
  std::array<double, 4> q(double t) const {
    const Eigen::Vector4d v = c * theta(t);
    return {v(0), v(1), v(2), v(3)};
  }
  // IMU → wrist at time t.
  Mat3 imu_rotation(double t) const { return distal_rotation(chain, q(t)) * mount; }
};

TEST(JointKf, CoastsOnTheImuWithinThreeDegreesAfterASecond) {
  SyntheticFinger s;
  JointKf kf(0.002, false);
  // The truth uses the filter's own coupling, so the final error measures the estimation and not a
  // difference between two hand models.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 2; ++j) s.c(i, j) = kf.coupling()(i, j);
  }
  kf.set_chain(s.chain);
  std::array<double, 9> rx{};
  // r_rx_imu such that coil_rotation · r_rx_imu = mount.
  const Mat3 r_rx = s.chain.coil_rotation.transpose() * s.mount;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rx[static_cast<std::size_t>(3 * r + c)] = r_rx(r, c);
  }
  kf.set_r_rx_imu(rx);
  ASSERT_TRUE(kf.has_mount());
  const double dt = 0.002;
  // 2 s of trusted motion, then 1 s of coasting. The loop includes its upper bound, so the last
  // sample falls at t = 3 s, the time at which the truth is taken.
  const int trusted_steps = 1000, coast_steps = 500;
  for (int k = 0; k <= trusted_steps + coast_steps; ++k) {
    const double t = k * dt;
    // Angular velocity of the IMU in its own frame from the rotation over one step (the
    // filter integrates the trapezoidal mean of consecutive samples).
    const Mat3 r0 = s.imu_rotation(t - dt / 2), r1 = s.imu_rotation(t + dt / 2);
    // r0ᵀ·r1 is the turn seen from the IMU's own frame, as a gyro measures it. Taking it from half
    // a step before to half a step after centres the rate on t.
    const Vec3 gyro = rotation_log(r0.transpose() * r1) / dt;
    // Gravity alone, turned into the IMU frame; the acceleration of the moving fingertip is left
    // out.
    const Vec3 accel = s.imu_rotation(t).transpose() * kGravityUp;
    kf.step_palm_imu(kGravityUp, Vec3::Zero());
    // Must be set before the finger step, which reads it to choose between plain propagation and
    // an update.
    kf.trusted = k < trusted_steps;
    kf.step_finger_imu(accel, gyro);
    // Anchors arrive at every fourth IMU step, as from a slower EMF source; the last one is at
    // step 996.
    if (kf.trusted && k % 4 == 0) kf.anchor(s.q(t));
  }
  const auto got = kf.joint_angles();
  const auto truth = s.q((trusted_steps + coast_steps) * dt);
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_LT(std::abs(got[j] - truth[j]) * 180 / std::numbers::pi, 3.0) << "joint " << j;
  }
  EXPECT_TRUE(kf.state().allFinite());
}

// One IMU step of an untrusted filter against the unscented update written out plainly in
// dense matrices (F and Q, the eigendecomposition of N·S0, the 2N + 1 sigma points, h, ẑ, S,
// Pxz, K = Pxz·S⁻¹ by an LU inverse, x + K·(z − ẑ), Σ − K·S·Kᵀ), for the thumb (the chain at
// each sigma point) and a finger (the two-axis model), over steps of a moving finger.
struct PlainUpdate {
  FingerChain chain;
  bool thumb;
  Eigen::MatrixXd c;  // q = C·θ

  std::pair<Mat3, Vec3> distal(const Eigen::VectorXd& chi) const {
    const Eigen::Index n = chi.size() / 2;
    if (!thumb) {
      const std::array<double, 4> zero{};
      const Mat3 r0 = distal_rotation(chain, zero);
      // Joint 0 is the flexion axis and joint 1 the abduction axis, matching the rows of C,
      // whereas θ lists abduction first.
      const Vec3 a_flex = axis_direction(chain, 0, zero), a_abd = axis_direction(chain, 1, zero);
      const Mat3 flex = axis_rotation(a_flex, chi(1));
      // The angular velocity is in the distal frame. Flexion comes after abduction, so the
      // abduction axis is carried back through the flexion, while the flexion axis is unchanged by
      // a turn about itself.
      return {r0 * axis_rotation(a_abd, chi(0)) * flex,
              chi(2) * (flex.transpose() * a_abd) + chi(3) * a_flex};
    }
    // One C maps both angles and rates, because the coupling is linear and constant.
    const Eigen::VectorXd q = c * chi.head(n), qd = c * chi.tail(n);
    return distal_kinematics(chain, std::span<const double>(q.data(), 5),
                             std::span<const double>(qd.data(), 5));
  }

  struct Result {
    Eigen::VectorXd predicted, x;
    Eigen::MatrixXd sigma;
  };
  // The prediction of (x, Σ), then its update by the measured distal rotation `rm` and angular
  // velocity `wm`.
  Result step(const Eigen::VectorXd& x_before, const Eigen::MatrixXd& sigma_before,
              const Eigen::MatrixXd& q, const Mat3& rm, const Vec3& wm) const {
    const Eigen::Index dim = x_before.size(), n = dim / 2;
    Eigen::MatrixXd f = Eigen::MatrixXd::Identity(dim, dim);
    // Each angle advances by its rate times the step. The 0.002 is fixed here and must equal the
    // dt given to the filter under test.
    f.topRightCorner(n, n) = 0.002 * Eigen::MatrixXd::Identity(n, n);
    const Eigen::VectorXd x = f * x_before;
    Eigen::MatrixXd p = f * sigma_before * f.transpose() + q;
    // The explicit matrix forces a temporary. Assigning the expression directly would read the
    // transpose of `p` while overwriting it.
    p = Eigen::MatrixXd((p + p.transpose()) / 2);
    // The small diagonal term is used for placing the sigma points only; the updated covariance
    // below starts from `p` without it.
    const Eigen::MatrixXd s0 = (p + p.transpose()) / 2 + 1e-9 * Eigen::MatrixXd::Identity(dim, dim);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(static_cast<double>(dim) * s0);
    std::vector<Eigen::VectorXd> chi{x};
    for (Eigen::Index i = 0; i < dim; ++i)
      chi.push_back(x +
                    eig.eigenvectors().col(i) * std::sqrt(std::max(eig.eigenvalues()(i), 1e-12)));
    for (Eigen::Index i = 0; i < dim; ++i)
      chi.push_back(x - (chi[static_cast<std::size_t>(1 + i)] - x));
    std::vector<Eigen::VectorXd> h;
    std::vector<double> wm_weights, wc_weights;
    for (std::size_t i = 0; i < chi.size(); ++i) {
      const auto [rp, wp] = distal(chi[i]);
      Eigen::VectorXd hi(6);
      // The rotation enters as its deviation from the measured one, so the first three measured
      // values are zero. For example, a sigma point that predicts exactly `rm` gives a zero
      // rotation part.
      hi << rotation_log(rm.transpose() * rp), wp;
      h.push_back(hi);
      // The centre point has no weight in the mean but 2 in the covariance. The others share the
      // mean equally: with N = 4, eight points at 1/8 each.
      wm_weights.push_back(i == 0 ? 0.0 : 1.0 / (2.0 * static_cast<double>(dim)));
      wc_weights.push_back(i == 0 ? 2.0 : 1.0 / (2.0 * static_cast<double>(dim)));
    }
    Eigen::VectorXd zhat = Eigen::VectorXd::Zero(6);
    for (std::size_t i = 0; i < h.size(); ++i) zhat += wm_weights[i] * h[i];
    Eigen::MatrixXd s = Eigen::MatrixXd::Zero(6, 6), pxz = Eigen::MatrixXd::Zero(dim, 6);
    for (std::size_t i = 0; i < h.size(); ++i) {
      s += wc_weights[i] * (h[i] - zhat) * (h[i] - zhat).transpose();
      pxz += wc_weights[i] * (chi[i] - x) * (h[i] - zhat).transpose();
    }
    // Measurement noise: deviations of 0.002 rad for the rotation (4e-6) and 0.01 rad/s for the
    // angular velocity (1e-4).
    s.diagonal() += (Eigen::VectorXd(6) << 4e-6, 4e-6, 4e-6, 1e-4, 1e-4, 1e-4).finished();
    const Eigen::MatrixXd k = pxz * Eigen::FullPivLU<Eigen::MatrixXd>(s).inverse();
    Eigen::VectorXd z(6);
    z << 0, 0, 0, wm;
    Eigen::MatrixXd sigma = p - k * s * k.transpose();
    sigma = Eigen::MatrixXd((sigma + sigma.transpose()) / 2);
    return {x, x + k * (z - zhat), sigma};
  }
};

TEST(JointKf, AnUntrustedStepIsThePlainUnscentedUpdate) {
  for (bool thumb : {true, false}) {
    const std::string finger = thumb ? "thumb" : "index";
    SCOPED_TRACE(finger);
    PlainUpdate plain{chain_of(finger), thumb, {}};
    JointKf kf(0.002, thumb);
    plain.c = kf.coupling();
    kf.set_chain(plain.chain);
    kf.set_r_rx_imu(kIdentity);
    kf.step_palm_imu(kGravityUp, Vec3::Zero());
    kf.step_finger_imu(kGravityUp, Vec3::Zero());
    // Five angles serve both cases: the thumb uses all of them, the index finger the first four.
    const std::vector<double> q{0.1, 0.2, 0.1, 0.3, 0.2};
    kf.anchor(q);
    ASSERT_TRUE(kf.wrist_alignment());
    double moved = 0;
    for (int i = 0; i < 300; ++i) {
      const double t = i * 0.002;
      kf.trusted = i < 50;
      const Vec3 gyro(1.5 * std::sin(3 * t), 0.4 + std::cos(5 * t), 0.2);
      const Vec3 accel(0.1 * std::sin(t), 0.2 * std::cos(4 * t), 9.8);
      // Copies, taken before the step, because `state()` and `covariance()` return references to
      // values that the step overwrites.
      const Eigen::VectorXd x_before = kf.state();
      const Eigen::MatrixXd sigma_before = kf.covariance();
      kf.step_palm_imu(kGravityUp, Vec3::Zero());
      kf.step_finger_imu(accel, gyro);
      if (kf.trusted) {
        kf.anchor(q);
        continue;
      }
      // Not yaw-aligned: the relative angular velocity is the finger's own.
      const Mat3 rm = *kf.wrist_alignment() * kf.relative_orientation() * kf.mount()->transpose();
      // State and covariance come from before the step, but the measured rotation is read after
      // it, since the filter corrects with an attitude that already includes this sample. The
      // mount turns the gyro reading into the distal frame.
      const auto r = plain.step(x_before, sigma_before, kf.process_noise(), rm, *kf.mount() * gyro);
      // The tolerance grows with the state; the added 1 keeps it above zero when the state is
      // close to zero.
      ASSERT_LT((kf.state() - r.x).norm(), 1e-9 * (1 + r.x.norm())) << "step " << i;
      ASSERT_LT((kf.covariance() - r.sigma).norm(), 1e-9 * r.sigma.norm()) << "step " << i;
      moved = std::max(moved, (r.x - r.predicted).norm());
    }
    // Guards against an empty comparison: if the corrections were negligible, a filter that only
    // predicted would match as well.
    EXPECT_GT(moved, 1e-3) << "the updates moved the state away from the prediction";
  }
}

// Σ = (Σ + Σᵀ)/2 leaves the covariance symmetric to the last bit after every prediction, update
// and anchor, for the thumb's six parameters and a finger's four.
TEST(JointKf, TheCovarianceIsExactlySymmetricAfterEveryStep) {
  for (bool thumb : {false, true}) {
    JointKf kf(0.002, thumb);
    kf.set_chain(chain_of(thumb ? "thumb" : "index"));
    kf.set_r_rx_imu(kIdentity);
    kf.step_palm_imu(kGravityUp, Vec3::Zero());
    kf.step_finger_imu(kGravityUp, Vec3::Zero());
    const std::vector<double> q{0.1, 0.2, 0.1, 0.3, 0.2};
    kf.anchor(q);
    double t = 0;
    for (int i = 0; i < 400; ++i) {
      t += 0.002;
      // Each hundred steps hold 20 trusted and 80 coasting ones, so the filter passes between the
      // two modes several times with a covariance carried over.
      kf.trusted = i % 100 < 20;
      kf.step_palm_imu({0.05 * std::cos(t), 0.1, 9.8}, {0.1 * std::sin(2 * t), 0, 0.05});
      kf.step_finger_imu({0.1 * std::sin(t), 0.2 * std::cos(5 * t), 9.8},
                         {2 * std::sin(3 * t), 0.2 + std::cos(7 * t), 0.1});
      if (kf.trusted) kf.anchor(q);
      const KfMatrix& sigma = kf.covariance();
      // An exact comparison on purpose: averaging with the transpose gives both halves the same
      // bits, so even a rounding difference means that a step left it out.
      ASSERT_TRUE(sigma == sigma.transpose())
          << (thumb ? "thumb" : "index") << " step " << i << "\n"
          << sigma;
    }
    EXPECT_TRUE(kf.state().allFinite());
  }
}

}  // namespace
}  // namespace ovix::sdk::algorithms
