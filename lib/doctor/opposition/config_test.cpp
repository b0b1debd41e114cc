/*
 * Tests the settings check, the presets, the step clamp and the force ramp through their public
 * functions. The settings test breaks a default configuration one case at a time and compares the
 * whole message, then tries values right on the accepted edges. The ramp test is a single story:
 * one ForceRampState passes through all its calls, with times built by hand, so its expectations
 * depend on their order.
 */
#include "doctor/opposition/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace ovix::doctor::opposition {
namespace {

using Config = OppositionControllerConfig;

// Covers each kind of rule with at least one case: positive, non-negative, finite and the two
// ranges. Fields that share a rule are not all tried.
TEST(OppositionConfig, DefaultsPassAndEachRuleHasItsText) {
  EXPECT_TRUE(validate_opposition_config(default_opposition_config()));
  // Each change edits a default configuration, and text is the exact message expected from it.
  const struct {
    std::function<void(Config&)> change;
    const char* text;
  } cases[] = {
      {[](Config& c) { c.alpha = 0; }, "alpha must be finite and positive"},
      {[](Config& c) { c.max_command_speed_rad_s = INFINITY; },
       "max_command_speed_rad_s must be finite and positive"},
      {[](Config& c) { c.regularization_weight = -1e-9; },
       "regularization_weight must be finite and non-negative"},
      {[](Config& c) { c.normal_opposition_weight = NAN; },
       "normal_opposition_weight must be finite and non-negative"},
      {[](Config& c) { c.approach_error_threshold_m[3] = -0.001; },
       "approach_error_threshold_m must be finite and non-negative"},
      {[](Config& c) { c.approach_normal_dot_threshold = 0; },
       "approach_normal_dot_threshold must be finite and in [-1, 0)"},
      {[](Config& c) { c.approach_normal_dot_threshold = -1.0001; },
       "approach_normal_dot_threshold must be finite and in [-1, 0)"},
      {[](Config& c) { c.compression_axis_alignment_min = 0; },
       "compression_axis_alignment_min must be finite and in (0, 1]"},
      {[](Config& c) { c.compression_axis_alignment_min = 1.0000001; },
       "compression_axis_alignment_min must be finite and in (0, 1]"},
      {[](Config& c) { c.reference_lead_limit_rad = -0.3; },
       "reference_lead_limit_rad must be finite and positive"},
      {[](Config& c) { c.internal_force_n = -2; },
       "internal_force_n must be finite and non-negative"},
      {[](Config& c) { c.task_pseudoinverse_rcond = 0; },
       "task_pseudoinverse_rcond must be finite and positive"},
      {[](Config& c) { c.task_point_depth_m[0] = -0.0004; },
       "task_point_depth_m must be finite and non-negative"},
      {[](Config& c) { c.task_point_longitudinal_m[2] = INFINITY; },
       "task_point_longitudinal_m must be finite"},
      {[](Config& c) { c.task_point_lateral_m[4] = NAN; }, "task_point_lateral_m must be finite"},
      {[](Config& c) { c.park_abduction_rad = NAN; },
       "park_abduction_rad must be finite and non-negative"},
      // The first broken rule wins.
      {[](Config& c) {
         // Breaks the last field checked and then the first. The answer names alpha, so the order
         // of the checks counts and not the order of assignment.
         c.park_abduction_rad = -1;
         c.alpha = -1;
       },
       "alpha must be finite and positive"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case, so that no earlier change can be the one reported.
    Config config;
    c.change(config);
    auto checked = validate_opposition_config(config);
    // Stops the test if the check passed, since there would be no error to read on the next lines.
    // The text tells which case it was.
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error(), c.text);
  }
  // Accepted edges: −0 where non-negative, −1 for the normal threshold, 1 for the alignment.
  Config edges;
  // Negative zero compares equal to zero, so x >= 0 holds for it.
  edges.regularization_weight = -0.0;
  edges.task_point_depth_m[1] = -0.0;
  edges.approach_normal_dot_threshold = -1;
  edges.compression_axis_alignment_min = 1;
  edges.internal_force_n = 0;
  // The lateral offset has no sign rule and no limit on its size.
  edges.task_point_lateral_m[0] = -5;
  EXPECT_TRUE(validate_opposition_config(edges));
}

// Values are compared exactly, which works because the presets store these literals without any
// arithmetic on them.
TEST(OppositionConfig, PosturePresets) {
  // The cast makes a failure print a number, as a std::uint8_t would be streamed as a character.
  for (std::uint8_t t = 0; t <= 4; ++t) EXPECT_TRUE(posture_preset(t)) << int(t);
  EXPECT_FALSE(posture_preset(5));
  // Preset 1 is the controller's: its thresholds are the configuration's defaults.
  EXPECT_EQ(posture_preset(1)->thresholds, Config{}.approach_error_threshold_m);
  EXPECT_EQ(posture_preset(1)->a[0], (std::array<double, 4>{-0.087, 0.134, 1.1, -0.2}));
  // Only the index row is replaced; the middle row is still that of preset 0.
  EXPECT_EQ(posture_preset(1)->a[1], posture_preset(0)->a[1]);
  EXPECT_EQ(posture_preset(1)->c, posture_preset(1)->a);
  EXPECT_EQ(posture_preset(2)->thumb_scale, 3.0);
  EXPECT_EQ(posture_preset(2)->thresholds[1], 0.0078);
  EXPECT_EQ(posture_preset(3)->init_thumb, (std::array<double, 4>{0.865, -1.103, 0.118, 0.011}));
  EXPECT_EQ(posture_preset(3)->a[3], posture_preset(3)->init_thumb);
  EXPECT_EQ(posture_preset(3)->b, Block{});
  // Preset 3 changes the thumb while preparing, yet its approach reference is the unchanged block
  // of preset 0.
  EXPECT_EQ(posture_preset(3)->c, posture_preset(0)->a);
  const auto four = *posture_preset(4);
  // D and B share all but the first column, here 1.059 against 1.009 in the ring row.
  EXPECT_EQ(four.d[2], (std::array<double, 4>{1.059, -0.538, 0.236, 0.237}));
  EXPECT_EQ(four.b[2], (std::array<double, 4>{1.009, -0.538, 0.236, 0.237}));
  EXPECT_EQ(four.thresholds, (std::array<double, 5>{0.0025, 0.005, 0.01, 0.0077, 0.0043}));
}

// Zero, negative and NaN steps all end at the lower bound, a step of 1 s at the upper one, and
// 0.005 passes through unchanged.
TEST(OppositionConfig, StepClamp) {
  EXPECT_EQ(clamp_step_dt(0), 0.0001);
  EXPECT_EQ(clamp_step_dt(-3), 0.0001);
  EXPECT_EQ(clamp_step_dt(NAN), 0.0001);
  EXPECT_EQ(clamp_step_dt(1), 0.05);
  EXPECT_EQ(clamp_step_dt(0.005), 0.005);
}

TEST(OppositionForceRamp, TwoFourSixThenZeroAndAdvance) {
  using Kind = ForceRampAction::Kind;
  using namespace std::chrono_literals;
  // A made-up time point; the supervisor never reads a clock, so the test needs no waiting.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  ForceRampState s;
  const RampStatus pressing{OppositionPhase::Opposing, OppositionStage::Pressing, 2};
  // Only the phase is given. Start is returned before the stage or the finger is looked at.
  EXPECT_EQ(force_ramp_supervisor(s, {OppositionPhase::Initialized}, t0),
            (ForceRampActions{{Kind::Start}}));
  // Approach leaves the state untouched, so finger 2 below still counts as new and its ramp begins
  // at t0.
  EXPECT_TRUE(
      force_ramp_supervisor(s, {OppositionPhase::Opposing, OppositionStage::Approach, 1}, t0)
          .empty());
  EXPECT_EQ(force_ramp_supervisor(s, pressing, t0), (ForceRampActions{{Kind::SetForce, 2.0}}));
  // One millisecond before the deadline nothing happens; at exactly one second the step is due,
  // because the wait ends when now equals the deadline.
  EXPECT_TRUE(force_ramp_supervisor(s, pressing, t0 + 999ms).empty());
  EXPECT_EQ(force_ramp_supervisor(s, pressing, t0 + 1s), (ForceRampActions{{Kind::SetForce, 4.0}}));
  EXPECT_TRUE(force_ramp_supervisor(s, pressing, t0 + 1500ms).empty());
  // The step taken at t0 + 1s set this deadline; the empty tick at 1500 ms did not move it.
  EXPECT_EQ(force_ramp_supervisor(s, pressing, t0 + 2s), (ForceRampActions{{Kind::SetForce, 6.0}}));
  EXPECT_EQ(force_ramp_supervisor(s, pressing, t0 + 3s),
            (ForceRampActions{{Kind::SetForce, 0.0}, {Kind::Advance}}));
  // The finger is forgotten as the ramp ends, which lets the next pressing tick start over.
  EXPECT_FALSE(s.finger);
  // The next finger starts its own ramp; parking gives nothing.
  EXPECT_TRUE(
      force_ramp_supervisor(s, {OppositionPhase::Parking, OppositionStage::None, 2}, t0 + 4s)
          .empty());
  // Another finger begins at 2 N again, with its count back at zero. Its ramp is then cut short,
  // as Finished is tested before the pressing stage.
  const RampStatus next{OppositionPhase::Opposing, OppositionStage::Pressing, 3};
  EXPECT_EQ(force_ramp_supervisor(s, next, t0 + 5s), (ForceRampActions{{Kind::SetForce, 2.0}}));
  // Finished: once, then the supervisor is off.
  EXPECT_EQ(force_ramp_supervisor(s, {OppositionPhase::Finished}, t0 + 9s),
            (ForceRampActions{{Kind::Finished}}));
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(force_ramp_supervisor(s, {OppositionPhase::Finished}, t0 + 10s).empty());
  // Initialized gave Start at the beginning, but now gives nothing because the enabled flag is
  // tested first.
  EXPECT_TRUE(force_ramp_supervisor(s, {OppositionPhase::Initialized}, t0 + 10s).empty());
}

}  // namespace
}  // namespace ovix::doctor::opposition
