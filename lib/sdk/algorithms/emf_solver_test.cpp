/*
 * Checks the EMF pose solver end to end by building raw frames whose answer is known and comparing
 * what solve() returns. Frames come either from a chosen signed coupling matrix, through raw_of,
 * or from synthetic coils at known poses. The solver remembers signs between frames, so tests of a
 * single result build a new solver, while the history tests feed one solver several frames in a
 * fixed order. Warnings are part of the contract: a LogCapture is created before the call that
 * should log, and the exact message text is compared.
 */
#include "sdk/algorithms/emf_solver.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numbers>
#include <random>

#include "client/testing/log_capture.hpp"
#include "support/glove_synth/emf_synth.hpp"

namespace ovix::sdk::algorithms {
namespace {

using client::testing::LogCapture;
namespace synth = test::glove_synth;

// Unit coefficients let a test choose the coupling directly through the amplitudes and phases of
// the frame.
core::EmfCalibrationData unit_calibration(std::size_t channels) {
  core::EmfCalibrationData c;
  for (std::size_t i = 0; i < channels; ++i) {
    core::EmfChannelCalibration ch;
    ch.rx_coef = {1, 1, 1};
    ch.tx_coef = {1, 1, 1};
    c.channels.push_back(ch);
  }
  return c;
}

// A raw frame of one channel whose signed coupling is `m` (amplitudes |m|, phases 0 or π).
core::EmfRawData raw_of(const Eigen::Matrix3f& m, bool feedback = true) {
  // One channel takes 18 values: nine amplitudes row by row, then nine phases in the same order.
  // The six feedback values follow once per frame, after the last channel, as three amplitudes of
  // 1 and three phases of 0, which leave the coupling as given.
  core::EmfRawData raw;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) raw.data.push_back(std::abs(m(r, c)));
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) raw.data.push_back(m(r, c) < 0 ? std::numbers::pi_v<float> : 0.0f);
  }
  if (feedback) raw.data.insert(raw.data.end(), {1, 1, 1, 0, 0, 0});
  return raw;
}

// Places the coil 4 to 15 cm from the transmitter with an arbitrary orientation. C++ leaves the
// evaluation order of the u(rng) arguments open, so one seed may give different coils on different
// compilers; tests must hold for any coil in the range.
synth::CoilPose random_coil(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1), dist(0.04, 0.15);
  Eigen::Vector3d dir(u(rng), u(rng), u(rng));
  dir.normalize();
  Eigen::Quaterniond q(u(rng), u(rng), u(rng), u(rng));
  q.normalize();
  return {dir * dist(rng), q};
}

TEST(EmfSolver, ConfidenceOfTheSingularValuePattern) {
  struct Case {
    Eigen::Vector3f sigma;
    float confidence;
  };
  // The expected numbers agree with scaling the singular values to a sum of 4 and taking 1 minus
  // the distance to (2, 1, 1), floored at 0. Three equal values become 4/3 each, off by (-2/3,
  // 1/3, 1/3), whose norm is sqrt(2/3). One value alone becomes (4, 0, 0), off by (2, -1, -1),
  // whose norm of about 2.45 takes the result below 0.
  const Case cases[] = {
      {{2e-6f, 1e-6f, 1e-6f}, 1.0f},                        // an ideal dipole
      {{1e-6f, 1e-6f, 1e-6f}, 1.0f - std::sqrt(2.0f / 3)},  // three equal: about 0.1835
      {{1e-6f, 0, 0}, 0.0f},                                // one alone: (2, -1, -1) is far off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confidence);
    EmfSolver solver(unit_calibration(1));
    // A rotated diagonal coupling with these singular values.
    const Eigen::Matrix3f r =
        Eigen::AngleAxisf(0.4f, Eigen::Vector3f(1, 2, 3).normalized()).toRotationMatrix();
    // A rotation on the left leaves singular values unchanged, so the matrix is no longer diagonal
    // but its pattern is still exactly sigma.
    const Eigen::Matrix3f m = r * c.sigma.asDiagonal() * Eigen::Matrix3f::Identity();
    auto out = solver.solve(raw_of(m), "tx");
    ASSERT_EQ(out.poses.size(), 1u);
    EXPECT_NEAR(out.poses[0].confidence, c.confidence, 2e-5);
  }
  EXPECT_NEAR(1.0f - std::sqrt(2.0f / 3), 0.1835f, 1e-4);
}

TEST(EmfSolver, PhaseSigns) {
  struct Case {
    float phase;
    float sign;
  };
  const float pi = std::numbers::pi_v<float>;
  // Away from the quarter turns the sign is that of the phase's cosine. The cases pin the edges:
  // π/2 and 3π/2 count as positive, 0.01 rad past π/2 is already negative, and phases beyond one
  // turn wrap, so 3π acts like π.
  const Case cases[] = {{pi / 2, 1}, {3 * pi / 2, 1},      {pi, -1},    {-pi, -1}, {0.1f, 1},
                        {-0.1f, 1},  {pi / 2 + 0.01f, -1}, {3 * pi, -1}};
  // A dipole coupling whose element (0, 1) carries the phase under test.
  const synth::CoilPose coil{
      {0.03, -0.04, 0.09},
      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 1, 0).normalized()))};
  const Eigen::Matrix3f m = synth::dipole_coupling(coil).cast<float>();
  // Were this element close to zero, flipping its sign would barely change the solution and the
  // comparisons below would prove nothing.
  ASSERT_GT(std::abs(m(0, 1)), 1e-3f * m.norm());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    core::EmfRawData raw = raw_of(m);
    // Phases start at index 9, so row 0, column 1 is index 10.
    raw.data[9 + 1] = c.phase;
    EmfSolver solver(unit_calibration(1));
    const auto got = solver.solve(raw, "tx").poses[0];
    Eigen::Matrix3f expected_m = m;
    expected_m(0, 1) = c.sign * std::abs(m(0, 1));
    EmfSolver reference(unit_calibration(1));
    const auto expected = reference.solve(raw_of(expected_m), "tx").poses[0];
    // Exact equality is intended: the phase may contribute only a sign. If the amplitude were
    // scaled by the cosine, a phase of 0.1 would shrink it to about 0.995 of its value and both
    // comparisons would fail.
    EXPECT_EQ(got.confidence, expected.confidence);
    EXPECT_EQ(got.pose.position, expected.pose.position);
    // The two signs give materially different solutions, so the comparison decides.
    Eigen::Matrix3f other = expected_m;
    other(0, 1) = -other(0, 1);
    EmfSolver contrast(unit_calibration(1));
    EXPECT_GT(
        std::abs(contrast.solve(raw_of(other), "tx").poses[0].confidence - expected.confidence),
        1e-3f);
  }
}

// With three channels a full frame holds 3 * 18 + 6 = 60 values. Each block cuts it shorter and
// uses its own solver and log capture, so warnings from one block cannot satisfy or suppress those
// of the next.
TEST(EmfSolver, ShortFramesAndMissingFeedback) {
  auto calibration = synth::random_calibration(3, 7);
  std::mt19937 rng(1);
  std::vector<synth::CoilPose> coils{random_coil(rng), random_coil(rng), random_coil(rng)};
  core::EmfRawData full = synth::raw_frame(coils, calibration);
  {
    LogCapture logs;
    EmfSolver solver(calibration);
    core::EmfRawData raw = full;
    raw.data.resize(18 * 3);  // no feedback: amplitudes unnormalised (feedback is 1 here anyway)
    auto out = solver.solve(raw, "tx");
    for (const auto& p : out.poses) EXPECT_GT(p.confidence, 0.99f);
    EXPECT_TRUE(
        logs.has("EMF raw data missing TX feedback (len=54, expected>=60), using defaults"));
  }
  {
    LogCapture logs;
    EmfSolver solver(calibration);
    core::EmfRawData raw = full;
    // 53 values leave channel 2, which starts at 36, with 17 of its 18. The two complete channels
    // must still be solved; the short one gets the identity orientation at the origin with
    // confidence 0.
    raw.data.resize(18 * 3 - 1);
    auto out = solver.solve(raw, "tx");
    EXPECT_GT(out.poses[0].confidence, 0.99f);
    EXPECT_GT(out.poses[1].confidence, 0.99f);
    EXPECT_EQ(out.poses[2].confidence, 0.0f);
    EXPECT_EQ(out.poses[2].pose.orientation.w, 1.0f);
    EXPECT_EQ(out.poses[2].pose.position, (std::array<float, 3>{0, 0, 0}));
    EXPECT_TRUE(
        logs.has("EMF channel 2 data incomplete (offset=36, need=18, have=17), using default pose"))
        << logs.all();
  }
  {
    LogCapture logs;
    EmfSolver solver(calibration);
    auto out = solver.solve(core::EmfRawData{}, "tx");  // empty
    // Even an empty frame yields one pose per channel, so callers can index the result by channel.
    EXPECT_EQ(out.poses.size(), 3u);
    EXPECT_TRUE(
        logs.has("EMF channel 0 data incomplete (offset=0, need=18, have=0), using default pose"));
  }
}

TEST(EmfSolver, RecoversDipolePosesInBothCalibrationModes) {
  std::mt19937 rng(42);
  for (bool spatial : {false, true}) {
    SCOPED_TRACE(spatial);
    auto calibration = synth::random_calibration(5, 11);
    auto spatial_cal = synth::random_spatial_calibration(5, 12);
    // Serves only to check that all five spatial slots are accepted; the poses come from the
    // solver built anew for each frame.
    EmfSolver solver(calibration);
    if (spatial) {
      ASSERT_EQ(solver.apply_spatial_calibration(spatial_cal), 5u);
    }
    for (int frame = 0; frame < 20; ++frame) {
      std::vector<synth::CoilPose> coils;
      for (int i = 0; i < 5; ++i) coils.push_back(random_coil(rng));
      auto raw = synth::raw_frame(coils, calibration, spatial ? &spatial_cal : nullptr,
                                  {0.3f, -0.2f, 0.1f}, frame, 1000 * frame);
      EmfSolver fresh(calibration);  // no history: the hemisphere may be either
      if (spatial) fresh.apply_spatial_calibration(spatial_cal);
      auto out = fresh.solve(raw, "l_hand_emf_tx");
      EXPECT_EQ(out.header.seq, std::uint32_t(frame));
      EXPECT_EQ(out.header.frame_id, "l_hand_emf_tx");
      for (int i = 0; i < 5; ++i) {
        const auto& p = out.poses[i];
        const Eigen::Vector3d got(p.pose.position[0], p.pose.position[1], p.pose.position[2]);
        // A dipole's coupling is the same at p and -p, so without history either hemisphere is a
        // correct answer and the smaller of the two errors counts. The limit of 1e-5 is 10
        // micrometres.
        const double err =
            std::min((got - coils[i].position).norm(), (got + coils[i].position).norm());
        EXPECT_LT(err, 1e-5) << frame << " " << i;
        const Eigen::Quaterniond q(p.pose.orientation.w, p.pose.orientation.x, p.pose.orientation.y,
                                   p.pose.orientation.z);
        // angularDistance treats q and -q as the same rotation, so the sign of the quaternion
        // needs no handling here.
        EXPECT_LT(q.angularDistance(coils[i].orientation), 0.05 * std::numbers::pi / 180)
            << frame << " " << i;
        EXPECT_GT(p.confidence, 0.999f);
      }
    }
  }
}

TEST(EmfSolver, HistoryKeepsSignsContinuous) {
  EmfSolver solver(unit_calibration(1));
  synth::CoilPose coil{{0.05, 0.02, 0.08},
                       Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()))};
  auto raw = synth::raw_frame({coil}, unit_calibration(1));
  auto first = solver.solve(raw, "tx").poses[0];
  // Put the remembered position into the other hemisphere: the next frame follows it.
  solver.flip_last_position(0);
  solver.flip_last_position(3);  // no such channel: nothing happens
  auto second = solver.solve(raw, "tx").poses[0];
  // The same frame now gives the mirrored position, which shows that the remembered position, not
  // the measurement, picks the hemisphere.
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(second.pose.position[k], -first.pose.position[k]);
  auto third = solver.solve(raw, "tx").poses[0];
  EXPECT_EQ(third.pose.position, second.pose.position);
  // The orientation's sign follows the previous one.
  const float dot = first.pose.orientation.x * third.pose.orientation.x +
                    first.pose.orientation.y * third.pose.orientation.y +
                    first.pose.orientation.z * third.pose.orientation.z +
                    first.pose.orientation.w * third.pose.orientation.w;
  // A quaternion of opposite sign would give a dot product near -1, so this checks the sign as
  // well as the rotation.
  EXPECT_GT(dot, 0.99f);
}

TEST(EmfSolver, NonFiniteAndDegenerateInputNeverLookValid) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto calibration = synth::random_calibration(2, 3);
  synth::CoilPose coil{{0.05, 0.0, 0.1}, Eigen::Quaterniond::Identity()};
  auto good = synth::raw_frame({coil, coil}, calibration);
  EmfSolver solver(calibration);
  const auto before = solver.solve(good, "tx").poses[0];
  LogCapture logs;
  // Index 0 is an amplitude of channel 0 and index 12 one of its phases (9 + 3), so both kinds of
  // measurement are covered.
  for (std::size_t at : {std::size_t(0), std::size_t(12)}) {
    for (float bad : {nan, inf}) {
      auto raw = good;
      raw.data[at] = bad;
      auto out = solver.solve(raw, "tx");
      EXPECT_EQ(out.poses[0].confidence, 0.0f);
      EXPECT_EQ(out.poses[0].pose.position, (std::array<float, 3>{0, 0, 0}));
      EXPECT_GT(out.poses[1].confidence, 0.99f);  // the other channel is unaffected
    }
  }
  auto feedback_nan = good;
  // Two channels fill indices 0 to 35, feedback amplitudes take 36 to 38 and its phases start at
  // 39. Feedback is shared by the whole frame, so one bad value there must zero the confidence of
  // both channels.
  feedback_nan.data[36 + 3] = nan;  // a feedback phase
  for (const auto& p : solver.solve(feedback_nan, "tx").poses) EXPECT_EQ(p.confidence, 0.0f);
  // History kept: the next good frame continues from the last good one.
  const auto after = solver.solve(good, "tx").poses[0];
  // Had a refused frame stored its default pose at the origin, the hemisphere choice would have
  // lost its reference.
  EXPECT_EQ(after.pose.position, before.pose.position);
  EXPECT_TRUE(logs.has("EMF channel 0 data is not finite, using default pose")) << logs.all();

  // A zero calibration: the coupling is zero, pose zero with confidence 0 (solved).
  core::EmfCalibrationData zero = unit_calibration(1);
  zero.channels[0].rx_coef = {0, 0, 0};
  // Must exist before the solver, because the near-zero SGM warning comes from the constructor.
  LogCapture zero_logs;
  EmfSolver degenerate(zero);
  auto out = degenerate.solve(synth::raw_frame({coil}, unit_calibration(1)), "tx");
  EXPECT_EQ(out.poses[0].confidence, 0.0f);
  EXPECT_TRUE(
      zero_logs.has("EMF channel 0 has near-zero SGM matrix, pose solving for this channel "
                    "will produce invalid results"));
  EXPECT_TRUE(
      zero_logs.has_prefix("EMF channel 0 corrected amplitude matrix is near-zero (norm=0)"));
  // No calibrated channels means no poses, however much data the frame carries.
  EmfSolver empty(core::EmfCalibrationData{});
  EXPECT_TRUE(empty.solve(good, "tx").poses.empty());
}

TEST(EmfSolver, SpatialCalibrationChecks) {
  auto spatial = synth::random_spatial_calibration(3, 5);
  core::EmfSpatialChannel out_of_range = spatial.channels[0];
  // With three channels the valid ids are 0 to 2, so 3 is the first one outside.
  out_of_range.rx_id = 3;
  core::EmfSpatialChannel duplicate = spatial.channels[0];
  core::EmfSpatialChannel non_finite = spatial.channels[1];
  non_finite.runtime.fixed_phase[4] = std::numeric_limits<float>::infinity();
  core::EmfSpatialChannel zero = spatial.channels[2];
  zero.runtime.tx_full_correction_matrix = {};
  core::EmfSpatialCalibrationData input;
  // The order matters: the valid entry for rx_id 0 precedes its duplicate, and the warnings are
  // expected in this same sequence.
  input.channels = {out_of_range, spatial.channels[0], duplicate, non_finite, zero};
  LogCapture logs;
  EmfSolver solver(unit_calibration(3));
  EXPECT_EQ(solver.apply_spatial_calibration(input), 1u);
  EXPECT_TRUE(solver.spatial(0));
  EXPECT_FALSE(solver.spatial(1));
  // Comparing the whole list also proves that nothing else was logged, including by the
  // constructor with its unit calibration.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "EMF spatial calibration rx_id 3 out of range (channels=3); skipped",
                "EMF spatial calibration rx_id 0 duplicated; keeping the first",
                "EMF spatial calibration rx_id 1 has non-finite values; skipped",
                "EMF spatial calibration rx_id 2 has a zero correction matrix; skipped",
            }));
}

}  // namespace
}  // namespace ovix::sdk::algorithms
