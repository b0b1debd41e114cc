/*
 * Drives the pinch detector frame by frame and the thumb mount solver on synthetic recordings. The
 * touching and nearly touching hands come from the support header's `pinch_pose`, and an all-zero
 * angle array serves as the hand without a pinch. The detector test is one sequence in which each
 * call depends on the state left by the calls before it, so its lines cannot be reordered. The
 * solver tests pass a recording with either its true mount or a rotated one, then compare error
 * texts, or iterations, gaps and angles.
 */
#include "sdk/algorithms/thumb_pinch/thumb_pinch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/thumb_pinch_recording.hpp"

namespace ovix::sdk::algorithms {
namespace {

// Degrees per radian: `x * kDeg` turns radians into degrees, and `10 / kDeg` is ten degrees in
// radians.
constexpr double kDeg = 180 / std::numbers::pi;

using test::pinch_pose;
using test::PinchPose;

// The thumb opened until its tip is 25 to 35 mm from the index tip.
PinchPose near_pose() {
  // The loop has no upper bound and relies on the gap growing with `open`. The first gap above 27
  // mm is taken; the test using it asserts that the step did not jump past 35 mm.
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
  auto d = PinchDetector::create(test::pinch_hand_urdf()).value();
  EXPECT_EQ(d.state(), 2);
  EXPECT_EQ(d.update(0.0, 0.9, touch.angles), std::make_pair(false, 0u));
  EXPECT_EQ(d.update(0.29, 0.9, touch.angles), std::make_pair(false, 0u)) << "0.29 s: not yet";
  EXPECT_EQ(d.update(0.30, 0.9, touch.angles), std::make_pair(true, 0u)) << "0.3 s: an index pinch";
  EXPECT_EQ(d.counts()[0], 1u);
  EXPECT_EQ(d.update(0.8, 0.5, touch.angles), std::make_pair(false, 1u))
      << "a confidence drop does not release";
  d.on_imu(Vec3(0, 0, 5));  // motion after a counted pinch changes nothing
  EXPECT_EQ(d.update(1.0, 0.9, near.angles), std::make_pair(false, 1u))
      << "under 35 mm: still held";
  EXPECT_EQ(d.update(1.1, 0.9, open_hand()), std::make_pair(false, 2u)) << "released past 35 mm";
  // This hold is cancelled by motion and the next by confidence, so neither reaches 0.3 s and the
  // final count is still 1.
  EXPECT_EQ(d.update(1.2, 0.9, touch.angles), std::make_pair(false, 0u));
  d.on_imu(Vec3(0.29, 0, 0));
  EXPECT_EQ(d.state(), 0) << "0.29 rad/s does not cancel";
  d.on_imu(Vec3(0, 0.3, 0));
  EXPECT_EQ(d.state(), 2) << "0.3 rad/s cancels";
  EXPECT_EQ(d.update(1.3, 0.9, touch.angles), std::make_pair(false, 0u)) << "timing starts again";
  EXPECT_EQ(d.update(1.4, 0.8, touch.angles), std::make_pair(false, 2u))
      << "a confidence drop while holding";
  EXPECT_EQ(d.counts()[0], 1u);
}

TEST(ThumbPinch, FailuresBeforeTheFit) {
  const auto touch = pinch_pose();
  auto steady = [](double) { return 0.95; };
  auto few = test::pinch_recording(99, touch.angles, steady);
  EXPECT_EQ(solve_thumb_pinch(test::pinch_input(few, few.truth)).error(),
            "too few EMF/QP frames (99)");
  auto open = test::pinch_recording(200, open_hand(), steady);
  EXPECT_EQ(solve_thumb_pinch(test::pinch_input(open, open.truth)).error(),
            "no usable pinch window (need thumb EMF conf ≥ 0.9 and ≥ 20 pinch frames within 3 s; "
            "pinch frames 0% of "
            "2.0 s)");
  // Low confidence before the only window start: no anchor frame.
  auto dark =
      test::pinch_recording(240, touch.angles, [](double t) { return t < 0.5 ? 0.5 : 0.95; });
  EXPECT_EQ(solve_thumb_pinch(test::pinch_input(dark, dark.truth)).error(),
            "no pinch window with a clean anchor frame");
  std::string no_tx = test::pinch_hand_urdf();
  // The erased length runs to the start of the closing tag plus its 8 characters.
  const auto at = no_tx.find("<joint name=\"emf_tx_base_fixed\"");
  no_tx.erase(at, no_tx.find("</joint>", at) + 8 - at);
  auto in = test::pinch_input(few, few.truth);
  in.hand_model = no_tx;
  // The recording has only 99 frames, yet the model error is the one reported, so the model is
  // checked before the frame count.
  EXPECT_EQ(solve_thumb_pinch(in).error(), "hand model has no emf_tx_base_fixed joint");
}

TEST(ThumbPinch, AtTheTruthNoStepHelpsAndElevenRejectionsEndTheFit) {
  const auto touch = pinch_pose();
  auto rec = test::pinch_recording(600, touch.angles, [](double) { return 0.95; });
  auto r = solve_thumb_pinch(test::pinch_input(rec, rec.truth));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->iterations, 11u);
  EXPECT_EQ(r->best_mm, r->init_mm);
  EXPECT_LT(r->init_mm, 1.0);
  EXPECT_LT(r->delta_deg, 1e-6);
  EXPECT_EQ(r->windows.size(), 3u);  // starts 0.5, 2.0 and 3.5 s in a 6 s recording
  // 600 frames at 10 ms steps: the last one is at 599 × 0.01 = 5.99 s.
  EXPECT_NEAR(r->duration_s, 5.99, 1e-9);
  EXPECT_EQ(r->pinch_frac, 1.0);
}

TEST(ThumbPinch, AnInjectedTenDegreeMountErrorIsTakenOut) {
  const auto touch = pinch_pose();
  auto rec = test::pinch_recording(600, touch.angles, [](double) { return 0.95; });
  const Mat3 off =
      Eigen::AngleAxisd(10 / kDeg, Vec3(0.2, 1, -0.4).normalized()).toRotationMatrix() * rec.truth;
  auto r = solve_thumb_pinch(test::pinch_input(rec, off));
  ASSERT_TRUE(r) << r.error();
  EXPECT_NEAR(r->delta_deg, 10, 1.5);
  EXPECT_LT(r->best_mm, r->init_mm);
  EXPECT_GT(r->init_mm, 1.0);
  EXPECT_LT(
      std::acos(std::clamp(((r->r_dh_imu.transpose() * rec.truth).trace() - 1) / 2, -1.0, 1.0)) *
          kDeg,
      1.5);
}

}  // namespace
}  // namespace ovix::sdk::algorithms
