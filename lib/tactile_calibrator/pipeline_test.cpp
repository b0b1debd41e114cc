/*
 * Checks ResidualPipeline and BinaryContactDetector against results worked out by hand. The helper
 * networks hold zeros except for a few biases or one chain of unit weights, so mu is a constant or
 * follows the velocity of joint 0. Both classes carry state from one call to the next (earlier
 * joint positions, the EMA, the contact counters), so the order of the calls inside a test is part
 * of what it checks. Timestamps are in microseconds, and frames hold 24 rows of 31 taxels.
 */
#include "tactile_calibrator/pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovix::tactile {
namespace {

using Qpos = std::array<double, kJoints>;

// A model whose network gives mu = `mu` and head output `r` for every taxel (biases only),
// with every taxel valid, unit normalisation and the given bias offset.
ContactModel constant_model(float mu, float r, float bias = 0.0f) {
  // With all weights zero the state has no influence, so each head puts out its bias alone.
  std::array<std::vector<float>, kParamCount> params;
  for (std::size_t p = 0; p < kParamCount; ++p) {
    params[p].assign(param_shape(p, kStateDim, kTactilePixels).size(), 0.0f);
  }
  std::fill(params[kMuB].begin(), params[kMuB].end(), mu);
  std::fill(params[kLsB].begin(), params[kLsB].end(), r);
  ContactModel m{default_contact_params(),
                 std::make_shared<const BaselineMlpFast>(BaselineMlpFast::from_params(
                     std::move(params), kStateDim, kTactilePixels, kSigmaMin))};
  // Mask and offset are set for all taxels, so the results depend on the arguments and not on the
  // defaults.
  std::fill(m.params.valid_mask.begin(), m.params.valid_mask.end(), 1);
  std::fill(m.params.bias_offset.begin(), m.params.bias_offset.end(), bias);
  return m;
}

// The model with a network whose mu is relu(normalised velocity of joint 0) (one path through
// both hidden layers), so that a velocity shows in the residual.
ContactModel passing_velocity_to_mu(ContactModel model) {
  // The network is shared as const, so its parameters are copied out, changed and built into a new
  // one.
  std::array<std::vector<float>, kParamCount> params;
  for (std::size_t p = 0; p < kParamCount; ++p)
    params[p] = model.network->param(static_cast<Param>(p));
  // The state is 20 positions followed by 20 velocities, so column 20 of the first row feeds the
  // velocity of joint 0 to hidden unit 0.
  params[kFc1W][20] = 1.0f;
  params[kFc2W][0] = 1.0f;
  // Weights are stored row by row, so o * kHidden is the first weight of output o and all taxels
  // read hidden unit 0.
  for (std::size_t o = 0; o < kTactilePixels; ++o) params[kMuW][o * kHidden] = 1.0f;
  model.network = std::make_shared<const BaselineMlpFast>(
      BaselineMlpFast::from_params(std::move(params), kStateDim, kTactilePixels, kSigmaMin));
  return model;
}

// softplus(r) + 0.1 equals 1 for this r, so that z equals the EMA.
const float kUnitSigmaR = std::log(std::exp(0.9f) - 1.0f);

std::vector<float> frame(float value) { return std::vector<float>(kTactilePixels, value); }

TEST(ResidualPipeline, EmaSeriesAfterAStep) {
  ResidualPipeline pipe(constant_model(0.0f, kUnitSigmaR));
  const Qpos q{};
  auto first = pipe.step(frame(0.0f), q, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->z[0], 0.0f);
  // From an EMA of 0, each residual of 1 gives 0.6 · old + 0.4: 0.4, then 0.24 + 0.4 = 0.64, then
  // 0.384 + 0.4 = 0.784.
  const float expected[] = {0.4f, 0.64f, 0.784f};
  for (std::size_t k = 0; k < 3; ++k) {
    auto out = pipe.step(frame(1.0f), q, 1000 * (k + 1));
    ASSERT_TRUE(out);
    EXPECT_NEAR(out->z[100], expected[k], 1e-5f) << k;
    EXPECT_NEAR(out->residual[100], 1.0f, 1e-6f);
  }
}

TEST(ResidualPipeline, ConstantResidualFromAbsenceStaysConstant) {
  // The residual is 1.25 - 0.5 = 0.75. The first frame must seed the EMA with it; blending from 0
  // would start z at 0.3.
  ResidualPipeline pipe(constant_model(0.5f, kUnitSigmaR));
  for (std::uint64_t k = 0; k < 3; ++k) {
    auto out = pipe.step(frame(1.25f), Qpos{}, k);
    ASSERT_TRUE(out);
    EXPECT_NEAR(out->z[7], 0.75f, 1e-5f);
  }
}

TEST(ResidualPipeline, BadFramesResetVelocityAndEma) {
  struct Case {
    const char* name;
    std::vector<float> pressure;
    bool has_qpos;
  };
  // A full frame has 744 values, so one case is too long and one is short by a single value.
  const Case cases[] = {{"768 values", std::vector<float>(768, 1.0f), true},
                        {"743 values", std::vector<float>(743, 1.0f), true},
                        {"no qpos", frame(1.0f), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipeline for each case keeps one case's history out of the next.
    ResidualPipeline pipe(passing_velocity_to_mu(constant_model(0.0f, kUnitSigmaR)));

    Qpos q{};
    // The first frame has no predecessor: its velocity is 0 and it seeds the EMA with 0.
    ASSERT_TRUE(pipe.step(frame(0.0f), q, 0));
    q[0] = 1.0;
    // 1 s later, velocity 1 → mu 1 → residual of pressure 0 is -1 (mu is clamped to 2).
    auto moving = pipe.step(frame(0.0f), q, 1'000'000);
    ASSERT_TRUE(moving);
    EXPECT_NEAR(moving->residual[0], -1.0f, 1e-6f);

    const std::optional<Qpos> none;
    EXPECT_FALSE(pipe.step(c.pressure, c.has_qpos ? std::optional<Qpos>(q) : none, 2'000'000));
    // Had the joints of the last good frame survived, the velocity would be (5 - 1) / 2 s = 2 and
    // the residual 3 - 2 = 1, not 2. A surviving EMA of -0.4 would give z = 0.56.
    q[0] = 5.0;
    // After the reset: zero velocity (mu 0) and the EMA restarts at this frame's residual.
    auto after = pipe.step(frame(3.0f), q, 3'000'000);
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->residual[0], 2.0f, 1e-6f);  // (3 - 0) clamped to 2
    EXPECT_NEAR(after->z[0], 2.0f, 1e-5f);
  }
}

TEST(ResidualPipeline, EqualTimestampsUseAOneSecondStepAndTheVelocityLimit) {
  // With a deviation of 1 the limited velocity would make mu 50, which the clamp to 2 would hide.
  ContactModel model = passing_velocity_to_mu(constant_model(0.0f, kUnitSigmaR));
  // state_std of velocity 0 is 100: mu = v / 100, so the velocity limit 50 gives 0.5.
  model.params.state_std[20] = 100.0;
  ResidualPipeline pipe(model);
  Qpos q{};
  ASSERT_TRUE(pipe.step(frame(1.0f), q, 500));
  // The substituted second makes this a velocity of 60, above the limit; unlimited, it would leave
  // a residual of 0.4.
  q[0] = 60.0;
  auto out = pipe.step(frame(1.0f), q, 500);
  ASSERT_TRUE(out);
  EXPECT_NEAR(out->residual[0], 0.5f, 1e-6f);  // 1 - 50/100
}

TEST(ResidualPipeline, PressureEdgeCases) {
  // The non-zero offset tells a residual that was neutralised to 0 first (-0.25) from a masked
  // taxel's plain 0.
  ResidualPipeline pipe(constant_model(0.0f, kUnitSigmaR, 0.25f));
  std::vector<float> p = frame(1.0f);
  p[0] = -0.0f;
  p[1] = -1.0f;
  p[2] = std::numeric_limits<float>::quiet_NaN();
  p[3] = std::numeric_limits<float>::infinity();
  auto out = pipe.step(p, Qpos{}, 0);
  ASSERT_TRUE(out);
  EXPECT_NEAR(out->residual[0], -0.25f, 1e-6f);  // -0.0 is not negative: 0 - bias
  // -1 marks a taxel without data in both outputs, so it is compared exactly and takes no offset.
  EXPECT_EQ(out->residual[1], -1.0f);
  EXPECT_EQ(out->z[1], -1.0f);
  EXPECT_NEAR(out->residual[2], -0.25f, 1e-6f);  // NaN: residual 0 before the bias
  // The EMA is seeded with -0.25, and z keeps only the positive part.
  EXPECT_EQ(out->z[2], 0.0f);
  EXPECT_NEAR(out->residual[3], -0.25f, 1e-6f);
  EXPECT_NEAR(out->residual[4], 0.75f, 1e-6f);
  EXPECT_NEAR(out->z[4], 0.75f, 1e-5f);
}

TEST(ResidualPipeline, InvalidTaxelsKeepZeroResidualAndTheirEmaTendsToMinusBias) {
  ContactModel model = constant_model(0.0f, kUnitSigmaR, 0.5f);
  model.params.valid_mask[10] = 0;
  // The offset is subtracted, so a negative one raises the residual: 1.5 - 0 - (-0.5) = 2, just at
  // the clamp.
  model.params.bias_offset[11] = -0.5f;
  ResidualPipeline pipe(model);
  for (std::uint64_t k = 0; k < 5; ++k) {
    auto out = pipe.step(frame(1.5f), Qpos{}, k * 1000);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->residual[10], 0.0f);
    EXPECT_EQ(out->z[10], 0.0f);                  // ema -0.5 → max(·, 0) = 0
    EXPECT_NEAR(out->residual[11], 2.0f, 1e-6f);  // 1.5 + 0.5
  }
}

TEST(ResidualPipeline, NaNNetworkOutputsAreNeutralised) {
  // A NaN mu counts as 0; a NaN sigma as 1e-6.
  auto model = constant_model(std::nanf(""), std::nanf(""));
  ResidualPipeline pipe(model);
  // The pressure equals the replacement sigma, so z = 1e-6 / 1e-6 = 1 shows that both replacements
  // took place.
  auto out = pipe.step(frame(1e-6f), Qpos{}, 0);
  ASSERT_TRUE(out);
  EXPECT_NEAR(out->residual[0], 1e-6f, 1e-9f);
  EXPECT_NEAR(out->z[0], 1.0f, 1e-3f);
}

TEST(FallbackResidualOutput, MarksNegativeValues) {
  std::vector<float> p = frame(2.0f);
  p[3] = -0.5f;
  // A negative pressure gives the -1 marker in both outputs; a pressure of 2 leaves residual 0.
  const ResidualOutput out = fallback_residual_output(p);
  EXPECT_EQ(out.residual.size(), 744u);
  EXPECT_EQ(out.residual[3], -1.0f);
  EXPECT_EQ(out.z[3], -1.0f);
  EXPECT_EQ(out.residual[4], 0.0f);
}

ContactParams detector_params(float threshold = 2.0f) {
  ContactParams p = default_contact_params();
  // The default thresholds never report contact, as the last test shows, so the detector tests
  // need lower ones.
  std::fill(p.z_threshold.begin(), p.z_threshold.end(), threshold);
  return p;
}

std::vector<float> z_with(std::initializer_list<std::pair<int, int>> cells, float value = 5.0f) {
  std::vector<float> z(kTactilePixels, 0.0f);
  // Cells are stored row by row, 31 to a row: (10, 10) is index 320.
  for (auto [r, c] : cells) z[static_cast<std::size_t>(r * 31 + c)] = value;
  return z;
}

float at(const std::vector<float>& v, int r, int c) {
  return v[static_cast<std::size_t>(r * 31 + c)];
}

TEST(BinaryContactDetector, SpatialSupportTable) {
  struct Case {
    const char* name;
    std::vector<float> z;
    std::pair<int, int> probe;
    float second_frame;  // result at the probe in the second identical frame
  };
  // Counting the 3×3 cells around the probe that lie on the grid, the rows have 1 of 9, 4 of 4, 4
  // of 9, 3 of 6 and 2 of 6 cells on; the last row has none.
  const Case cases[] = {
      {"lone taxel inside", z_with({{10, 10}}), {10, 10}, 0.0f},
      {"2x2 corner block", z_with({{0, 0}, {0, 1}, {1, 0}, {1, 1}}), {0, 0}, 1.0f},
      {"2x2 block inside", z_with({{10, 10}, {10, 11}, {11, 10}, {11, 11}}), {10, 10}, 1.0f},
      {"three on an edge", z_with({{0, 10}, {0, 11}, {1, 10}}), {0, 10}, 1.0f},
      {"two on an edge", z_with({{0, 10}, {0, 11}}), {0, 10}, 0.0f},
      {"NaN is never on", z_with({{0, 0}, {0, 1}, {1, 0}, {1, 1}}, std::nanf("")), {0, 0}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryContactDetector d(detector_params());
    const auto first = d.detect(c.z);
    EXPECT_EQ(at(first, c.probe.first, c.probe.second), 0.0f);  // one frame never
    const auto second = d.detect(c.z);
    EXPECT_EQ(at(second, c.probe.first, c.probe.second), c.second_frame);
    // This cell is far from the lit ones, so contact must not spread to it.
    EXPECT_EQ(at(second, 20, 20), 0.0f);
  }
}

TEST(BinaryContactDetector, SensitivityScalesTheThreshold) {
  // A 2x2 block has enough spatial support, which leaves the threshold to decide.
  const auto block = [](float value) { return z_with({{5, 5}, {5, 6}, {6, 5}, {6, 6}}, value); };
  struct Case {
    float sensitivity;
    float z;
    float expected;
  };
  // Threshold 2 × scale 1 / sensitivity.
  // Sensitivity 0 counts as 0.001: the threshold becomes 2000.
  const Case cases[] = {{1.0f, 2.5f, 1.0f}, {1.0f, 1.5f, 0.0f},    {2.0f, 1.5f, 1.0f},
                        {2.0f, 0.9f, 0.0f}, {0.0f, 1999.0f, 0.0f}, {0.0f, 2001.0f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sensitivity << " " << c.z);
    BinaryContactDetector d(detector_params());
    d.set_sensitivity(c.sensitivity);
    // The first frame only raises the counters; contact can appear from the second on.
    d.detect(block(c.z));
    EXPECT_EQ(at(d.detect(block(c.z)), 5, 5), c.expected);
  }
}

TEST(BinaryContactDetector, NegativeZIsNoDataAndCountersSaturate) {
  BinaryContactDetector d(detector_params());
  std::vector<float> z = z_with({{5, 5}, {5, 6}, {6, 5}, {6, 6}});
  z[0] = -1.0f;
  for (int i = 0; i < 300; ++i) d.detect(z);
  const auto out = d.detect(z);
  EXPECT_EQ(out[0], -1.0f);
  // After 301 frames a counter that wrapped at 256 would read 45 and not 255.
  EXPECT_EQ(d.counters()[5 * 31 + 5], 255);
  EXPECT_EQ(at(out, 5, 5), 1.0f);
}

TEST(BinaryContactDetector, SetParamsClearsCountersAndKeepsSensitivity) {
  BinaryContactDetector d(detector_params());
  d.set_sensitivity(2.0f);
  // 1.5 passes the threshold only at sensitivity 2 (2 / 2 = 1), so the contact at the end also
  // proves that the sensitivity was kept.
  const auto z = z_with({{5, 5}, {5, 6}, {6, 5}, {6, 6}}, 1.5f);
  d.detect(z);
  d.set_params(detector_params());
  EXPECT_EQ(d.sensitivity(), 2.0f);
  EXPECT_EQ(at(d.detect(z), 5, 5), 0.0f);  // counter restarted at 1
  EXPECT_EQ(at(d.detect(z), 5, 5), 1.0f);
}

TEST(BinaryContactDetector, DefaultParamsNeverReportContact) {
  BinaryContactDetector d(default_contact_params());
  // With all taxels this high, neither spatial support nor the number of frames can be what holds
  // contact back.
  const std::vector<float> z(kTactilePixels, 1e30f);
  d.detect(z);
  const auto out = d.detect(z);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace
}  // namespace ovix::tactile
