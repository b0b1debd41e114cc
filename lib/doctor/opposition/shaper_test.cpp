/*
 * Checks the shaper and the feed-forward source through their public calls, with snapshots built
 * by hand. The shaper tests work out the expected positions from speed times step length, so a
 * change to the step arithmetic shows up as a wrong number. The feed-forward test compares against
 * a model it fills and updates itself. Refusals are checked by their exact message and, for the
 * shaper, by the step that follows them.
 */
#include "doctor/opposition/shaper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace ovix::doctor::opposition {
namespace {

TEST(OppositionShaper, SpeedLimitRefusals) {
  // NaN and both zeros fail the greater-than-zero comparison; infinity passes that and is stopped
  // by the finiteness check.
  for (const double bad : {0.0, -1.0, double(INFINITY), double(NAN), -0.0}) {
    auto s = CommandShaper::create(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error(), "max_speed_rad_s must be finite and positive");
  }
  EXPECT_TRUE(CommandShaper::create(1e-300));
  EXPECT_TRUE(CommandShaper::create(std::numeric_limits<double>::denorm_min()));
}

TEST(OppositionShaper, StepsTowardTheTarget) {
  auto shaper = CommandShaper::create(2.0);
  ASSERT_TRUE(shaper);
  JointArray target{};
  // 49 full steps of 0.02 reach 0.98, which leaves 0.015 for the fiftieth: 0.015 / 0.01 s gives
  // the 1.5 rad/s expected below.
  target[5] = 0.995;
  target[6] = -0.01;
  ASSERT_TRUE(shaper->set_target(target));
  // The measured hand stays at zero throughout, so the progress shows that each step continues
  // from the previous command and not from the snapshot.
  const JointSnapshot at_zero;
  // 0.02 rad a step at 2 rad/s; the last step only the rest, at the matching speed.
  for (int n = 1; n <= 49; ++n) {
    auto c = shaper->step(at_zero, 0.01);
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->positions[5], 0.02 * n, 1e-12) << n;
    EXPECT_NEAR(c->velocities[5], 2.0, 1e-9) << n;
    EXPECT_NEAR(c->positions[6], -0.01, 1e-15);
    // Joint 6 has only 0.01 to go, less than the 0.02 reach, so the first step covers it whole at
    // -1 rad/s and later steps do not move it.
    EXPECT_NEAR(c->velocities[6], n == 1 ? -1.0 : 0.0, 1e-12) << n;
    EXPECT_EQ(c->efforts, JointArray{});
  }
  auto last = shaper->step(at_zero, 0.01);
  EXPECT_NEAR(last->positions[5], 0.995, 1e-12);
  EXPECT_NEAR(last->velocities[5], 1.5, 1e-9);
  auto still = shaper->step(at_zero, 0.01);
  // Exact equality holds because 0.98 and 0.995 are within a factor of two: their difference has
  // no rounding error, so adding it lands on the target itself.
  EXPECT_EQ(still->positions[5], 0.995);
  EXPECT_EQ(still->velocities[5], 0.0);
}

TEST(OppositionShaper, StepLengthClampsAndTheFirstStep) {
  for (const double dt : {0.0, -1.0, double(NAN), 1e-5}) {
    auto shaper = CommandShaper::create(2.0);
    JointArray target{};
    target.fill(1.0);
    ASSERT_TRUE(shaper->set_target(target));
    auto c = shaper->step(JointSnapshot{}, dt);
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->positions[0], 2.0 * 1e-4, 1e-15) << dt;
    EXPECT_NEAR(c->velocities[0], 2.0, 1e-9) << dt;
  }
  // The first step starts from the hand, not from zero: target 0, the hand at 0.5.
  auto shaper = CommandShaper::create(1.0);
  JointSnapshot bent;
  bent.positions.fill(0.5);
  auto c = shaper->step(bent, 0.1);
  EXPECT_NEAR(c->positions[3], 0.4, 1e-12);
  EXPECT_NEAR(c->velocities[3], -1.0, 1e-12);
  // sync moves the command to the hand at once.
  JointSnapshot other;
  other.positions.fill(-0.2);
  ASSERT_TRUE(shaper->sync(other));
  // Without the sync this step would go on from 0.4 to 0.3.
  c = shaper->step(other, 0.1);
  EXPECT_NEAR(c->positions[3], -0.1, 1e-12);
}

TEST(OppositionShaper, RefusalsLeaveTheStateAlone) {
  auto shaper = CommandShaper::create(1.0);
  JointArray target{};
  target.fill(0.3);
  ASSERT_TRUE(shaper->set_target(target));
  JointArray bad = target;
  // The same joint is read at the end, so a stored NaN target would show up there as a NaN
  // position.
  bad[7] = NAN;
  auto refused = shaper->set_target(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "target must contain only finite values");
  // A non-finite snapshot does not initialise the command.
  JointSnapshot broken;
  broken.positions.fill(0.9);
  broken.velocities[2] = INFINITY;
  auto step = shaper->step(broken, 0.1);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "joint snapshot positions and velocities must be finite");
  EXPECT_FALSE(shaper->sync(broken));
  // Had the broken snapshot seeded the command at 0.9, this step would give 0.8.
  auto c = shaper->step(JointSnapshot{}, 0.1);
  EXPECT_NEAR(c->positions[7], 0.1, 1e-12);  // from the good snapshot at 0 toward 0.3
}

TEST(OppositionShaper, OneShaperFromSeveralThreads) {
  auto shaper = CommandShaper::create(1.0);
  JointArray target{};
  // 1001 steps of 0.01 reach 10.01, far short of 100, so no step is cut short and a lost one would
  // leave the sum 0.01 too small.
  target.fill(100.0);
  ASSERT_TRUE(shaper->set_target(target));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) (void)shaper->step(JointSnapshot{}, 0.01);
    });
  }
  for (auto& t : threads) t.join();
  auto c = shaper->step(JointSnapshot{}, 0.01);
  EXPECT_NEAR(c->positions[0], 1001 * 0.01, 1e-9);  // every step counted once
}

TEST(OppositionFeedForward, BoundedModelTorquesPerSide) {
  JointSnapshot left;
  for (std::size_t i = 0; i < kJoints; ++i) {
    left.positions[i] = 0.1 * static_cast<double>(i % 5) - 0.2;
    left.velocities[i] = 0.3 * static_cast<double>(i % 3) - 0.3;
  }
  JointSnapshot right = left;
  right.side = 1;
  const auto expected = [](const JointSnapshot& s) {
    PureModel m(s.side);
    for (std::size_t i = 0; i < kJoints; ++i) {
      m.positions()[i] = s.positions[i];
      m.velocities()[i] = s.velocities[i];
    }
    m.update();
    return m.bias_torques();
  };
  const JointVector tau_left = expected(left);
  const JointVector tau_right = expected(right);
  // If both sides gave equal torques, the right-hand check below would pass with the left model
  // too.
  ASSERT_GT((tau_left - tau_right).cwiseAbs().maxCoeff(), 1e-6);  // the sides differ here

  // The limit of 1 still applies, so comparing with the raw torques works only while they stay
  // within ±1.
  FeedForwardSource unbounded(1.0, 1.0);
  ASSERT_TRUE(unbounded.prepare(left));
  auto e = unbounded.efforts(left);
  ASSERT_TRUE(e);
  for (std::size_t i = 0; i < kJoints; ++i) EXPECT_DOUBLE_EQ((*e)[i], tau_left[i]) << i;
  // A right-hand snapshot gets the right model.
  e = unbounded.efforts(right);
  for (std::size_t i = 0; i < kJoints; ++i) EXPECT_DOUBLE_EQ((*e)[i], tau_right[i]) << i;

  // Scaled, then clamped to the limit: the largest torque hits it, the small ones pass.
  const double top = tau_left.cwiseAbs().maxCoeff();
  const double scale = 0.5, limit = top;  // scaled torques reach 2 x top
  FeedForwardSource bounded(limit, scale);
  // No prepare comes first here: efforts builds the model itself.
  e = bounded.efforts(left);
  std::size_t clamped = 0;
  for (std::size_t i = 0; i < kJoints; ++i) {
    const double want = std::clamp(tau_left[i] / scale, -limit, limit);
    EXPECT_DOUBLE_EQ((*e)[i], want) << i;
    // std::clamp returns the limit itself, so the exact comparison finds each clamped joint.
    if (std::abs((*e)[i]) == limit) ++clamped;
  }
  EXPECT_GE(clamped, 1u);

  JointSnapshot broken = left;
  broken.positions[0] = NAN;
  EXPECT_EQ(bounded.efforts(broken).error(),
            "joint snapshot positions and velocities must be finite");
  EXPECT_EQ(bounded.prepare(broken).error(),
            "joint snapshot positions and velocities must be finite");
}

}  // namespace
}  // namespace ovix::doctor::opposition
