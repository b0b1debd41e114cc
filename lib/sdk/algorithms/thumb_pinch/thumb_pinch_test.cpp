#include "sdk/algorithms/thumb_pinch/thumb_pinch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "sdk/device/glove/handlers/hand_model.hpp"

namespace ovix::sdk::algorithms {
namespace {

constexpr double kDeg = 180 / std::numbers::pi;

const std::string& urdf() { return glove::builtin_hand_urdf(HandSide::Right); }

FingerChain chain(std::string_view finger) { return FingerChain::from_urdf(urdf(), finger).value(); }

std::array<double, 9> values(const Mat3& m) { return row_major_values(m); }

// A right hand pinching thumb to index: the index bent, the thumb's joint angles C·θ with θ
// found by damped Gauss-Newton from a pose near the pinch; `open` turns the thumb flexion back by
// that much (radians).
struct PinchPose {
  PinchAngles angles{};
  double gap_mm = 0;
};
PinchPose pinch_pose(double open = 0) {
  const FingerChain thumb = chain("thumb"), index = chain("index");
  const JointKf kf(0.002, true);
  const Eigen::Matrix<double, 5, 3> c = kf.coupling();
  PinchPose p;
  p.angles[1] = {0.9, 0.0, 0.9, 0.63, 0};
  const Vec3 target = tip_and_jacobian(index, std::span<const double>(p.angles[1].data(), 4)).first;
  Vec3 theta(-0.25, 0.25, 1.25);
  for (int it = 0; it < 50; ++it) {
    const Eigen::Matrix<double, 5, 1> q = c * theta;
    auto [tip, jac] = tip_and_jacobian(thumb, std::span<const double>(q.data(), 5));
    const Eigen::Matrix3d j = jac * c;
    theta += (j.transpose() * j + 1e-9 * Mat3::Identity()).ldlt().solve(j.transpose() * (target - tip));
  }
  theta.z() -= open;
  const Eigen::Matrix<double, 5, 1> q = c * theta;
  for (int j = 0; j < 5; ++j) p.angles[0][static_cast<std::size_t>(j)] = q(j);
  const Vec3 thumb_tip = tip_and_jacobian(thumb, std::span<const double>(q.data(), 5)).first;
  p.gap_mm = (thumb_tip - target).norm() * 1000;
  return p;
}

// The thumb opened until its tip is 25 to 35 mm from the index tip.
PinchPose near_pose() {
  for (double open = 0.05;; open += 0.01) {
    auto p = pinch_pose(open);
    if (p.gap_mm > 27) return p;
  }
}

PinchAngles open_hand() { return {}; }

TEST(PinchDetector, HoldsReleaseAndMotionRules) {
  const auto touch = pinch_pose();
  ASSERT_LT(touch.gap_mm, 0.01);
  const auto near = near_pose();  // between the start and the release gaps
  ASSERT_GT(near.gap_mm, 25);
  ASSERT_LT(near.gap_mm, 35);
  auto d = PinchDetector::create(urdf()).value();
  EXPECT_EQ(d.state(), 2);
  EXPECT_EQ(d.update(0.0, 0.9, touch.angles), std::make_pair(false, 0u));
  EXPECT_EQ(d.update(0.29, 0.9, touch.angles), std::make_pair(false, 0u)) << "0.29 s: not yet";
  EXPECT_EQ(d.update(0.30, 0.9, touch.angles), std::make_pair(true, 0u)) << "0.3 s: an index pinch";
  EXPECT_EQ(d.counts()[0], 1u);
  EXPECT_EQ(d.update(0.8, 0.5, touch.angles), std::make_pair(false, 1u)) << "a confidence drop does not release";
  d.on_imu(Vec3(0, 0, 5));  // motion after a counted pinch changes nothing
  EXPECT_EQ(d.update(1.0, 0.9, near.angles), std::make_pair(false, 1u)) << "under 35 mm: still held";
  EXPECT_EQ(d.update(1.1, 0.9, open_hand()), std::make_pair(false, 2u)) << "released past 35 mm";
  EXPECT_EQ(d.update(1.2, 0.9, touch.angles), std::make_pair(false, 0u));
  d.on_imu(Vec3(0.29, 0, 0));
  EXPECT_EQ(d.state(), 0) << "0.29 rad/s does not cancel";
  d.on_imu(Vec3(0, 0.3, 0));
  EXPECT_EQ(d.state(), 2) << "0.3 rad/s cancels";
  EXPECT_EQ(d.update(1.3, 0.9, touch.angles), std::make_pair(false, 0u)) << "timing starts again";
  EXPECT_EQ(d.update(1.4, 0.8, touch.angles), std::make_pair(false, 2u)) << "a confidence drop while holding";
  EXPECT_EQ(d.counts()[0], 1u);
}

// A still hand pinching thumb to index: EMF/QP frames at 100 Hz, thumb and palm IMU at 800 Hz,
// the thumb coil seen through `r_rx`, its IMU mounted as the hand model's coil path says.
struct Recording {
  std::vector<PinchFrame> frames;
  Mat3 r_rx = Eigen::AngleAxisd(0.6, Vec3(1, -2, 0.5).normalized()).toRotationMatrix();
  Mat3 truth;  // the stored r_dh_imu that reproduces the hand model's mount
};
Recording recording(std::size_t emf_frames, const PinchAngles& angles, std::function<double(double)> confidence) {
  Recording rec;
  const FingerChain thumb = chain("thumb");
  const auto [coil, pos] = coil_pose_at(thumb, std::span<const double>(angles[0].data(), 5));
  (void)pos;
  const Eigen::Quaterniond q(coil);
  // mount = S·K·X = coil_rotation · r_rx, S and K symmetric and their own inverses.
  rec.truth = dh_mount_of(Mat3::Identity(), true).transpose() * thumb.coil_rotation * rec.r_rx;
  for (std::size_t m = 0; m < emf_frames; ++m) {
    for (int i = 0; i < 8; ++i) {
      for (auto kind : {PinchFrame::Kind::ThumbImu, PinchFrame::Kind::PalmImu}) {
        PinchFrame imu;
        imu.kind = kind;
        imu.accel = Vec3(0.3, 0.2, 9.79);
        rec.frames.push_back(imu);
      }
    }
    PinchFrame f;
    f.kind = PinchFrame::Kind::EmfQp;
    f.time = 10.0 + 0.01 * double(m);
    f.confidence = confidence(0.01 * double(m));
    f.angles = angles;
    f.quaternion = {q.x(), q.y(), q.z(), q.w()};
    rec.frames.push_back(f);
  }
  return rec;
}

ThumbPinchInput input_of(const Recording& rec, const Mat3& start) {
  ThumbPinchInput in;
  in.frames = rec.frames;
  in.hand_model = urdf();
  in.r_rx_imu = values(rec.r_rx);
  in.r_dh_imu = values(start);
  in.is_right = true;
  return in;
}

TEST(ThumbPinch, FailuresBeforeTheFit) {
  const auto touch = pinch_pose();
  auto steady = [](double) { return 0.95; };
  auto few = recording(99, touch.angles, steady);
  EXPECT_EQ(solve_thumb_pinch(input_of(few, few.truth)).error(), "too few EMF/QP frames (99)");
  auto open = recording(200, open_hand(), steady);
  EXPECT_EQ(solve_thumb_pinch(input_of(open, open.truth)).error(),
            "no usable pinch window (need thumb EMF conf ≥ 0.9 and ≥ 20 pinch frames within 3 s; pinch frames 0% of "
            "2.0 s)");
  // Low confidence before the only window start: no anchor frame.
  auto dark = recording(240, touch.angles, [](double t) { return t < 0.5 ? 0.5 : 0.95; });
  EXPECT_EQ(solve_thumb_pinch(input_of(dark, dark.truth)).error(), "no pinch window with a clean anchor frame");
  std::string no_tx = urdf();
  const auto at = no_tx.find("<joint name=\"emf_tx_base_fixed\"");
  no_tx.erase(at, no_tx.find("</joint>", at) + 8 - at);
  auto in = input_of(few, few.truth);
  in.hand_model = no_tx;
  EXPECT_EQ(solve_thumb_pinch(in).error(), "hand model has no emf_tx_base_fixed joint");
}

TEST(ThumbPinch, AtTheTruthNoStepHelpsAndElevenRejectionsEndTheFit) {
  const auto touch = pinch_pose();
  auto rec = recording(600, touch.angles, [](double) { return 0.95; });
  auto r = solve_thumb_pinch(input_of(rec, rec.truth));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->iterations, 11u);
  EXPECT_EQ(r->best_mm, r->init_mm);
  EXPECT_LT(r->init_mm, 1.0);
  EXPECT_LT(r->delta_deg, 1e-6);
  EXPECT_EQ(r->windows.size(), 3u);  // starts 0.5, 2.0 and 3.5 s in a 6 s recording
  EXPECT_NEAR(r->duration_s, 5.99, 1e-9);
  EXPECT_EQ(r->pinch_frac, 1.0);
}

TEST(ThumbPinch, AnInjectedTenDegreeMountErrorIsTakenOut) {
  const auto touch = pinch_pose();
  auto rec = recording(600, touch.angles, [](double) { return 0.95; });
  const Mat3 off = Eigen::AngleAxisd(10 / kDeg, Vec3(0.2, 1, -0.4).normalized()).toRotationMatrix() * rec.truth;
  auto r = solve_thumb_pinch(input_of(rec, off));
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(r->delta_deg, 10, 1.5);
  EXPECT_LT(r->best_mm, r->init_mm);
  EXPECT_GT(r->init_mm, 1.0);
  EXPECT_LT(std::acos(std::clamp(((r->r_dh_imu.transpose() * rec.truth).trace() - 1) / 2, -1.0, 1.0)) * kDeg, 1.5);
}

}  // namespace
}  // namespace ovix::sdk::algorithms
