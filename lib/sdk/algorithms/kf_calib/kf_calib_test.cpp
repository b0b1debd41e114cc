/*
 * Checks the calibration on made-up recordings whose true mount is known, so a solve passes when
 * it gives back the rotation the data was built with. Small builders produce gyro, acceleration
 * and EMF streams from a motion given in the finger, coil or palm frame, and the tests pass them
 * to the solvers. Other cases spoil the data with NaN, frozen or reversed times, missing rests or
 * too few axes, and expect a particular error. Many texts are compared word for word, so a changed
 * message needs its test changed too.
 */
#include "sdk/algorithms/kf_calib/kf_calib.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <numbers>

#include "support/log_capture.hpp"

namespace ovix::sdk::algorithms {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
constexpr double kPi = std::numbers::pi;

// The angle of the turn that takes `a` to `b`, from the trace of their relative rotation. The
// clamp keeps rounding from giving acos a value beyond 1 when the two are equal.
double angle_deg(const Matrix3d& a, const Matrix3d& b) {
  return std::acos(std::clamp(((a.transpose() * b).trace() - 1) / 2, -1.0, 1.0)) * 180 / kPi;
}

// Built on Eigen's own AngleAxisd, so the expected rotations do not depend on axis_angle_matrix,
// which is itself tested here.
Matrix3d rot(const Vector3d& axis, double angle) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

TEST(KfCalibNumbers, MedianPercentileMovingAverageAndFirstSignificant) {
  const std::vector<double> v{3, 1, 2, 10};
  EXPECT_EQ(median(v), 2.5);
  EXPECT_EQ(median(std::vector<double>{5, 1, 3}), 3.0);
  EXPECT_TRUE(std::isnan(median({})));
  // The position is 1.5 in the sorted values 1, 2, 3, 10, halfway between 2 and 3.
  EXPECT_EQ(percentile(v, 50), 2.5);
  EXPECT_EQ(percentile(v, 100), 10.0);
  EXPECT_NEAR(percentile(v, 75), 3 + 7 * 0.25, 1e-12);
  EXPECT_TRUE(std::isnan(percentile({}, 20)));
  // Window 3 ends at i + 1, always divided by 3.
  EXPECT_EQ(moving_average(std::vector<double>{3, 3, 3, 3}, 3), (std::vector<double>{2, 3, 3, 2}));
  EXPECT_EQ(moving_average(std::vector<double>{1, 2}, 1), (std::vector<double>{1, 2}));
  // The first value past the threshold wins, by magnitude, although 2.0 later on is larger.
  EXPECT_EQ(first_significant(std::vector<double>{0.1, -0.5, 2.0}, 0.3), 1u);
  EXPECT_EQ(first_significant(std::vector<double>{0.1, -0.25, 0.2, 0.25}, 0.3),
            1u);  // largest, first on ties
  // The limit is exclusive: a speed of exactly 0.12 is not rest.
  EXPECT_EQ(rest_mask(std::vector<double>{0.12, 0.1199}), (std::vector<bool>{false, true}));
  EXPECT_EQ(minus_reference(std::vector<double>{1, 2}, 0.5), (std::vector<double>{0.5, 1.5}));
  // The axis has length 2, so this also fails if the axis is not normalised. A quarter turn about
  // z takes x to y.
  const Matrix3d r = axis_angle_matrix(Vector3d(0, 0, 2), kPi / 2);
  EXPECT_NEAR((r * Vector3d::UnitX() - Vector3d::UnitY()).norm(), 0, 1e-15);
  EXPECT_NEAR(
      (mount_rotation_log(rot(Vector3d(1, 1, 0), 0.4)) - Vector3d(1, 1, 0).normalized() * 0.4)
          .norm(),
      0, 1e-12);
  // A quaternion of length 2 with w = 0 must still come out as a half turn about z.
  EXPECT_NEAR((quaternion_to_matrix(0, 0, 2, 0) - rot(Vector3d::UnitZ(), kPi)).norm(), 0, 1e-12);
}

// Builds an error through each factory and compares the whole display text, including the rounding
// of the ratio to two decimals.
TEST(KfCalibNumbers, ErrorTexts) {
  EXPECT_EQ(ImuMountError::message("x").display(), "identification failed: x");
  EXPECT_EQ(ImuMountError::too_few_pairs("why", 300, 12).display(),
            "identification failed: only 12 valid sample pairs (need 300): why");
  EXPECT_EQ(ImuMountError::axis_spread(0.1234).display(),
            "identification failed: axis spread sigma2/sigma1=0.12 (< 0.15), single-axis blind "
            "spot; add pitch, roll and "
            "twist motion");
  EXPECT_EQ(ImuMountError::empty_input("palm imu").display(),
            "failed: empty input stream: palm imu");
}

// A finger recording at 200 Hz, the IMU mounted with finger <- IMU = `r_fi`: segments of rest
// and of rotation about finger-frame axes, gyro bias added, gravity along finger y at rest.
struct FingerRecording {
  // An oblique mount, so no IMU axis lines up with a finger axis and mixed-up axes would show in
  // the result.
  Matrix3d r_fi = rot(Vector3d(0.3, -1, 0.4), 1.1);
  // Added in the IMU frame. Its length is about 0.023 rad/s, far below the 0.12 limit for rest.
  Vector3d bias{0.01, -0.02, 0.005};
  Vector3d gravity{0, 9.8, 0};  // finger frame, at rest and while sweeping
  double dt = 0.005;
  std::vector<ImuSample> samples;
  // Runs on across calls, so segments added one after another form a continuous recording.
  double t = 0;

  // A sweep of zero amplitude, which leaves just the bias in the gyro.
  void rest(double seconds) { sweep(seconds, Vector3d::Zero(), 0); }
  // Angular velocity amplitude·sin(2π s / seconds) about `finger_axis`: out and back.
  void sweep(double seconds, const Vector3d& finger_axis, double amplitude,
             std::function<Vector3d(double)> extra = {}) {
    const int steps = static_cast<int>(seconds / dt);
    for (int i = 0; i < steps; ++i) {
      const double s = i * dt;
      // A full sine period returns to the starting angle. The peak angle is amplitude times
      // seconds over π: 1.9 rad/s over 2 s reaches about 69 degrees and travels about 139 in
      // total, while 1.0 rad/s reaches about 36 and travels 73.
      Vector3d w_f = finger_axis * amplitude * std::sin(2 * kPi * s / seconds);
      if (extra) w_f += extra(s);
      ImuSample x;
      // Starts at 100 s, so a solver that took the first time as zero would fail.
      x.t = 100.0 + t;
      // `r_fi` maps IMU to finger, so its transpose takes the finger-frame motion into the sensor.
      x.gyro = r_fi.transpose() * w_f + bias;
      x.accel = r_fi.transpose() * gravity;
      samples.push_back(x);
      t += dt;
    }
  }
  // Rest, flexion (negative about x first), rest, abduction (positive about y first), rest.
  static FingerRecording standard() {
    FingerRecording r;
    // The rests last 2 s or more, well over the 1.2 s needed to separate the sweeps.
    r.rest(2.0);
    r.sweep(2.0, Vector3d::UnitX(), -1.9);
    r.rest(2.0);
    r.sweep(2.0, Vector3d::UnitY(), 1.0);
    r.rest(2.5);
    return r;
  }
  // The rows of `r_fi` are the finger axes seen from the IMU, with flexion in row 0 and abduction
  // in row 1. The matrix `p` is the same one the solver applies at the end.
  Matrix3d expected() const {
    Matrix3d p;
    p << 0, 0, -1, 0, -1, 0, -1, 0, 0;
    return p * r_fi;
  }
};

TEST(KfCalibFinger, TheProtocolGivesTheMountBackAndItsFigures) {
  auto rec = FingerRecording::standard();
  auto m = solve_finger_mount(rec.samples, 1.0, 1.0);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_LT(angle_deg(m->r_dh_imu, rec.expected()), 2.0);
  EXPECT_FALSE(m->grav_flip);
  EXPECT_FALSE(m->grav_weak);
  // Gravity lies along finger y, which is the abduction axis, so the projection is close to its
  // maximum of 1.
  EXPECT_NEAR(m->grav_y, 1.0, 1e-3);
  EXPECT_NEAR(m->sep_deg, 90, 2);
  EXPECT_GT(m->swept_flex_deg, 100);
  EXPECT_GT(m->swept_abd_deg, 50);
  // The flexion sweep returns to where it began and the abduction adds no flexion, so the finger
  // hardly strays from the rest angle.
  EXPECT_LT(m->stray_max_deg, 2);
  // The same data with the other gravity sign flips the axes about the flexion axis.
  auto flipped = solve_finger_mount(rec.samples, -1.0, 1.0);
  ASSERT_TRUE(flipped);
  EXPECT_TRUE(flipped->grav_flip);
  // The flip is a half turn about one axis, so the two results differ by 180 degrees.
  EXPECT_NEAR(angle_deg(flipped->r_dh_imu, m->r_dh_imu), 180, 1);

  // NaN samples are dropped and change nothing.
  auto noisy = rec;
  // Sample 700 lies in the flexion sweep. Dropping it leaves one gap of 10 ms, which the median
  // time step ignores.
  noisy.samples[700].gyro.x() = std::nan("");
  noisy.samples.insert(noisy.samples.begin() + 1000,
                       ImuSample{std::nan(""), Vector3d::Zero(), Vector3d::Zero()});
  auto same = solve_finger_mount(noisy.samples, 1.0, 1.0);
  ASSERT_TRUE(same);
  EXPECT_LT(angle_deg(same->r_dh_imu, m->r_dh_imu), 0.5);

  auto progress = summarize_motion(rec.samples);
  EXPECT_EQ(progress.phase_count, 2u);
  // The tolerance covers the slow tail of the sweep and the smoothing, both of which shift where
  // the rest begins.
  EXPECT_NEAR(progress.trailing_rest_s, 2.5, 0.2);
  // The total covers the whole recording, so it cannot be less than the two phases. The small
  // margin is for rounding.
  EXPECT_GE(progress.swept_deg, progress.phase_sweeps_deg[0] + progress.phase_sweeps_deg[1] - 1e-9);
}

// The extra sweep travels about 55 degrees, enough to count as a phase but less than the 73 of the
// abduction, so it is the one left out.
TEST(KfCalibFinger, ThreeSweepsKeepTheTwoLargestInTimeOrder) {
  FingerRecording rec;
  rec.rest(2.0);
  rec.sweep(2.0, Vector3d::UnitX(), -1.9);
  rec.rest(2.0);
  rec.sweep(2.0, Vector3d::UnitY(), 1.0);
  rec.rest(2.0);
  rec.sweep(1.0, Vector3d::UnitX(), -1.5);  // a small third sweep
  rec.rest(2.5);
  // Must exist before the solve to catch its warning.
  test::LogCapture logs;
  auto m = solve_finger_mount(rec.samples, 1.0, 1.0);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_TRUE(
      logs.has("imu_mount calib: 3 motion phases detected, keeping the 2 with the largest sweep"))
      << logs.all();
  EXPECT_LT(angle_deg(m->r_dh_imu, rec.expected()), 2.0);
}

// Gravity along the flexion axis has no component on the abduction axis: the orientation
// cannot be checked against it, and the first abduction's direction decides alone.
TEST(KfCalibFinger, GravityAlongTheFlexionAxisIsWeakAndTheSweepsDecide) {
  FingerRecording rec;
  rec.gravity = Vector3d(9.8, 0, 0);
  rec.rest(2.0);
  rec.sweep(2.0, Vector3d::UnitX(), -1.9);
  rec.rest(2.0);
  rec.sweep(2.0, Vector3d::UnitY(), 1.0);
  rec.rest(2.5);
  test::LogCapture logs;
  // With the projection near zero neither sign can bring it below -0.5, so both runs must keep the
  // orientation given by the sweeps.
  for (double up : {1.0, -1.0}) {
    auto m = solve_finger_mount(rec.samples, up, 1.0);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_TRUE(m->grav_weak);
    EXPECT_FALSE(m->grav_flip) << "a weak projection never flips, whatever the sign";
    EXPECT_LT(std::abs(m->grav_y), 1e-3);
    EXPECT_LT(angle_deg(m->r_dh_imu, rec.expected()), 2.0);
  }
  EXPECT_TRUE(logs.has_prefix("imu_mount calib: weak gravity projection on n (grav_y="));
  EXPECT_TRUE(
      logs.all().find(
          "), orientation cannot be arbitrated; n relies entirely on the first abduction being "
          "toward the thumb") != std::string::npos)
      << logs.all();
}

// A second sweep about the flexion axis: every abduction vector has its flexion component
// removed, so no fit can come out parallel to the flexion axis; the finger leaves the straight
// pose instead, its samples are dropped, and the abduction fit has too few vectors.
TEST(KfCalibFinger, ASecondSweepAboutTheFlexionAxisLeavesNoAbductionVectors) {
  FingerRecording rec;
  rec.rest(2.0);
  rec.sweep(2.0, Vector3d::UnitX(), -1.9);
  rec.rest(2.0);
  // Swings about 36 degrees from the rest, past the 15 allowed. The samples within 15 degrees pass
  // that test but have nothing left once the flexion is taken out.
  rec.sweep(2.0, Vector3d::UnitX(), 1.0);
  rec.rest(2.5);
  auto m = solve_finger_mount(rec.samples, 1.0, 1.0);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ImuMountError::Kind::TooFewPairs);
  EXPECT_EQ(m.error().need, 50u);
  EXPECT_EQ(m.error().got, 0u);
  EXPECT_TRUE(m.error().text.starts_with("abduction axis: ")) << m.error().display();
  // Makes sure that some samples were dropped for straying, which sets this case apart from the
  // small swings below.
  EXPECT_FALSE(m.error().text.starts_with("abduction axis: 0 ")) << m.error().display();

  // Kept under 15 degrees (four small swings of 9 degrees), the vectors are all flexion and
  // none is left either.
  FingerRecording small;
  small.rest(2.0);
  small.sweep(2.0, Vector3d::UnitX(), -1.9);
  small.rest(2.0);
  // Each swing goes 9 degrees out and back, so the four travel about 73 degrees. That is enough
  // for a phase, and the solve gets as far as the abduction steps.
  small.sweep(2.0, Vector3d::Zero(), 0,
              [](double s) { return Vector3d(std::sin(4 * kPi * s), 0, 0); });
  small.rest(2.5);
  auto s = solve_finger_mount(small.samples, 1.0, 1.0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(),
            "identification failed: only 0 valid sample pairs (need 50): abduction axis: 0 samples "
            "dropped for |S~| > 15 "
            "deg; keep the finger straight while sweeping sideways");
}

TEST(KfCalibFinger, EveryFailureHasItsText) {
  FingerRecording moving;  // never at rest
  // One slow sine has no rest of 1.2 s. The placeholder segment of one sample is used instead,
  // which explains the "0.0-0.0s" in the expected text, and the whole stream forms a single phase.
  moving.sweep(6.0, Vector3d::UnitX(), 2.0);
  FingerRecording bent;  // the abduction done while the finger flexes on
  bent.rest(2.0);
  bent.sweep(2.0, Vector3d::UnitX(), -1.9);
  bent.rest(2.0);
  // At 2 rad/s the finger is 15 degrees off after about 0.13 s, or 26 samples, so fewer than the
  // 50 needed remain.
  bent.sweep(2.0, Vector3d::UnitY(), 1.0, [](double) { return Vector3d(-2.0, 0, 0); });
  bent.rest(2.5);
  FingerRecording frozen = FingerRecording::standard();
  // Equal times give a median step of 0, and the reversed times below give a negative one. Both
  // must fail the same check.
  for (auto& s : frozen.samples) s.t = 5.0;
  FingerRecording reversed = FingerRecording::standard();
  for (auto& s : reversed.samples) s.t = 200.0 - s.t;
  struct Case {
    std::vector<ImuSample> samples;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::vector<ImuSample>(moving.samples.begin(), moving.samples.begin() + 1),
       "failed: empty input stream: imu"},
      {moving.samples,
       "identification failed: only 1 motion phase(s) detected (need 2: flexion then abduction); "
       "check that the rest "
       "between phases is >= 1.2s and the motion is large enough; rest segments: [\"0.0-0.0s\"]"},
      {frozen.samples, "identification failed: IMU sample times do not increase"},
      {reversed.samples, "identification failed: IMU sample times do not increase"},
  };
  for (const auto& c : cases) {
    auto m = solve_finger_mount(c.samples, 1.0, 1.0);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().display(), c.text);
  }
  // Checked apart from the table because its text holds a count of dropped samples, so just the
  // start and the end are compared.
  auto m = solve_finger_mount(bent.samples, 1.0, 1.0);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ImuMountError::Kind::TooFewPairs);
  EXPECT_EQ(m.error().need, 50u);
  EXPECT_TRUE(
      m.error().text.starts_with("abduction axis: ") &&
      m.error().text.ends_with(
          " samples dropped for |S~| > 15 deg; keep the finger straight while sweeping sideways"))
      << m.error().display();
  // Too little data gives default figures here, where the solve would return an error.
  EXPECT_EQ(summarize_motion(std::vector<ImuSample>(1)).phase_count, 0u);
  EXPECT_EQ(summarize_motion({}).swept_deg, 0.0);
}

TEST(KfCalibFinger, ALateFirstRestGetsALeadingSegment) {
  FingerRecording rec;
  // At 0.2 rad/s it stays below the 0.6 that marks a sweep, so it delays the first rest without
  // forming a phase.
  rec.sweep(1.0, Vector3d::UnitZ(), 0.2);  // slow wobble, not at rest
  rec.rest(2.0);
  rec.sweep(2.0, Vector3d::UnitX(), -1.9);
  rec.rest(2.0);
  std::vector<double> t;
  std::vector<Vector3d> g;
  for (const auto& s : rec.samples) {
    t.push_back(s.t - 100.0);
    g.push_back(s.gyro);
  }
  auto seg = segment_motion(t, g);
  ASSERT_TRUE(seg);
  ASSERT_GE(seg->rest_segments.size(), 2u);
  // The added entry runs from sample 0 up to where the first detected rest begins.
  EXPECT_EQ(seg->rest_segments[0].first, 0u);
  EXPECT_EQ(seg->rest_segments[0].second, seg->rest_segments[1].first);
}

// A coil turning with a multi-axis angular velocity (coil frame), its IMU mounted as
// coil <- IMU = `r_rx`; EMF at 100 Hz, IMU at 500 Hz, 2 s of rest first.
struct CoilRecording {
  std::vector<EmfRotationSample> emf;
  std::vector<ImuSample> imu;
};
// EMF frames every `emf_every` IMU samples (2 ms each).
CoilRecording coil_recording(const Matrix3d& r_rx, std::function<Vector3d(double)> w_coil,
                             int emf_every = 5, double seconds = 7.0) {
  CoilRecording rec;
  // Starts from an arbitrary orientation, since the mount must not depend on where the coil
  // points.
  Eigen::Quaterniond q = Eigen::Quaterniond(rot(Vector3d(1, 2, 3), 0.5));
  const double dt = 0.002;
  const Vector3d bias(0.02, 0.01, -0.03);
  for (int i = 0; i * dt < seconds; ++i) {
    const double t = i * dt;
    // The coil stays still for the first 2 s, so the gyro shows its bias alone there.
    const Vector3d w = t < 2.0 ? Vector3d::Zero() : w_coil(t);
    // Stored before the turn of this step is applied, so an EMF frame and the IMU sample of the
    // same index share one time.
    if (i % emf_every == 0) rec.emf.push_back({{q.x(), q.y(), q.z(), q.w()}, t, 0.95});
    rec.imu.push_back({t, r_rx.transpose() * w + bias, Vector3d(0, 0, 9.8)});
    const double a = w.norm() * dt;
    // The angular velocity is given in the coil's own frame, so each small turn is multiplied on
    // the right. The test on `a` avoids dividing by zero during the rest.
    if (a > 0) q = q * Eigen::Quaterniond(Eigen::AngleAxisd(a, w / w.norm()));
    q.normalize();
  }
  return rec;
}

// The components run at different rates, so the rotation axis keeps changing direction. A mount
// cannot be fully determined from turns about one axis.
Vector3d tumbling(double t) {
  return Vector3d(2.0 * std::sin(1.3 * t), 2.0 * std::cos(0.9 * t), 1.5 * std::sin(0.7 * t + 1));
}

// Frames come every 10 ms, and 5 s of motion give about 500 pairs, above the 300 needed.
TEST(KfCalibRotation, DirectSolveGivesTheCoilMountBack) {
  const Matrix3d r_rx = rot(Vector3d(-0.2, 0.5, 1), 0.8);
  auto rec = coil_recording(r_rx, tumbling);
  auto m = solve_direct_rx(rec.emf, rec.imu);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_LT(angle_deg(m->r_rx_imu, r_rx), 2.0);
  EXPECT_FALSE(m->collapsed_fallback);
  EXPECT_GE(m->n, 300u);
  // Some pairs must have been trimmed from the fit, in contrast to the fallback below, which keeps
  // them all.
  EXPECT_LT(m->n_kept, m->n);
  EXPECT_GT(m->sig21, 0.15);
  EXPECT_LT(m->res_p90_deg, 5);

  // About one axis only: the fallback fit over all pairs.
  auto single = coil_recording(r_rx, [](double t) { return Vector3d(0, 0, 2.0 + std::sin(t)); });
  auto s = solve_direct_rx(single.emf, single.imu);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(s->collapsed_fallback);
  EXPECT_EQ(s->n_kept, s->n);

  // 60 ms and 2 ms apart: outside (0.004, 0.05) s.
  for (int every : {30, 1}) {
    auto sparse = coil_recording(r_rx, tumbling, every);
    auto e = solve_direct_rx(sparse.emf, sparse.imu);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(),
              "identification failed: only 0 valid sample pairs (need 300): direct R_rx_imu: not "
              "enough motion, low EMF "
              "confidence, or misaligned streams");
  }
  EXPECT_EQ(solve_direct_rx(std::vector<EmfRotationSample>(1), rec.imu).error().display(),
            "failed: empty input stream: emf");
  EXPECT_EQ(solve_direct_rx(rec.emf, {}).error().display(), "failed: empty input stream: imu");
}

// IMU samples are taken in time order whatever their order in the input; EMF frames whose times
// go back or repeat pair with nothing.
TEST(KfCalibRotation, SampleOrderAndTimesThatGoBack) {
  const Matrix3d r_rx = rot(Vector3d(-0.2, 0.5, 1), 0.8);
  auto rec = coil_recording(r_rx, tumbling);
  auto forward = solve_direct_rx(rec.emf, rec.imu);
  ASSERT_TRUE(forward) << forward.error().display();
  std::vector<ImuSample> backwards(rec.imu.rbegin(), rec.imu.rend());
  auto sorted = solve_direct_rx(rec.emf, backwards);
  ASSERT_TRUE(sorted) << sorted.error().display();
  EXPECT_LT(angle_deg(sorted->r_rx_imu, forward->r_rx_imu), 1e-5);  // the resolution of acos near 1
  // The same number of pairs shows that no IMU data was lost by sorting.
  EXPECT_EQ(sorted->n, forward->n);

  auto reversed = rec.emf;
  for (auto& e : reversed) e.t = 100.0 - e.t;
  auto repeated = rec.emf;
  for (auto& e : repeated) e.t = 3.0;
  // Both streams still hold good orientations and confidences, so the times alone must rule out
  // the pairs.
  for (const auto* emf : {&reversed, &repeated}) {
    auto m = solve_direct_rx(*emf, rec.imu);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ImuMountError::Kind::TooFewPairs);
    EXPECT_EQ(m.error().got, 0u);
  }
}

// Fingertips planted, the palm turning: each coil's orientation in the transmitter frame is
// R_w_tx(t)^T C_f with the transmitter turning at B·ω_palm (its own frame).
struct PalmRecording {
  std::vector<std::vector<EmfRotationSample>> fingers;
  std::vector<ImuSample> palm;
};
PalmRecording palm_recording(const Matrix3d& b, std::function<Vector3d(double)> w_palm,
                             std::size_t tracked = 5) {
  PalmRecording rec;
  rec.fingers.resize(5);
  Matrix3d r_w_tx = Matrix3d::Identity();
  const double dt = 0.002;
  std::size_t step = 0;
  for (double t = 0; t < 7.0; t += dt, ++step) {
    const Vector3d w = t < 1.5 ? Vector3d::Zero() : w_palm(t);
    if (step % 5 == 0) {
      for (std::size_t f = 0; f < 5; ++f) {
        // Each finger holds its own fixed orientation, with finger 0 at the identity, so the coils
        // differ while they share one motion.
        const Matrix3d c = rot(Vector3d(double(f), 1, 0.5), 0.3 * double(f));
        const Eigen::Quaterniond q(Matrix3d(r_w_tx.transpose() * c));
        // Fingers from index `tracked` on get a confidence of 0.5, which the one-finger case below
        // relies on to have them ignored.
        rec.fingers[f].push_back({{q.x(), q.y(), q.z(), q.w()}, t, f < tracked ? 0.95 : 0.5});
      }
    }
    rec.palm.push_back({t, w, Vector3d(0, 0, 9.8)});
    // Turns at `b * w` in the transmitter's own frame, hence the product on the right. At rest the
    // angle is 0 and the factor is the identity.
    r_w_tx = r_w_tx * rot(b * w, (b * w).norm() * dt);
  }
  return rec;
}

TEST(KfCalibRotation, PalmSolveGivesThePlantedMountBack) {
  const Matrix3d b = rot(Vector3d(0.7, -0.3, 0.2), 2.0);
  auto rec = palm_recording(b, tumbling);
  auto m = solve_palm_planted(rec.fingers, rec.palm);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_LT(angle_deg(m->b_palm_planted, b), 2.0);
  // Frames come every 10 ms, so 1.5 s of rest make 150 pairs.
  EXPECT_EQ(m->cons_rej, 150u) << "the 1.5 s of rest: no finger turns, none agrees";
  EXPECT_EQ(m->used_per_finger.size(), 5u);
  EXPECT_EQ(m->used_per_finger[0], m->n_pairs);
  EXPECT_GT(m->sig31, 0.0);
  EXPECT_GT(m->swept_deg, 360);

  // Unlike the direct solve, which falls back, the palm solve must refuse motion about a single
  // axis.
  auto single = palm_recording(b, [](double t) { return Vector3d(0, 2.0 + std::sin(t), 0); });
  auto s = solve_palm_planted(single.fingers, single.palm);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ImuMountError::Kind::AxisSpread);
  EXPECT_TRUE(
      s.error().display().starts_with("identification failed: axis spread sigma2/sigma1=0.0"));

  // One tracked finger cannot be compared with another, so no pair is formed and the consensus
  // count stays at 0.
  auto one = palm_recording(b, tumbling, 1);
  auto o = solve_palm_planted(one.fingers, one.palm);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().display(),
            "identification failed: only 0 valid sample pairs (need 300): not enough motion, "
            "fingertips not planted, or "
            "low EMF confidence (consensus rejected 0)");

  auto uneven = rec.fingers;
  // One frame less in one finger is enough: the streams are matched frame by frame and must have
  // equal lengths.
  uneven[3].pop_back();
  EXPECT_EQ(solve_palm_planted(uneven, rec.palm).error().display(),
            "identification failed: per-finger EMF streams differ in length (must come from the "
            "same emf_poses frame "
            "sequence)");
  EXPECT_EQ(solve_palm_planted({}, rec.palm).error().display(), "failed: empty input stream: emf");
  EXPECT_EQ(solve_palm_planted(rec.fingers, {}).error().display(),
            "failed: empty input stream: palm imu");
}

}  // namespace
}  // namespace ovix::sdk::algorithms
