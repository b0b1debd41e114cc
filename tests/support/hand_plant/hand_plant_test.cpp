#include "support/hand_plant/hand_plant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "doctor/opposition/model.hpp"

namespace ovix::test {
namespace {

namespace op = doctor::opposition;

// The gravity torques of the right hand's model at `q`: what holds a joint still.
PlantJoints gravity_at(const PlantJoints& q) {
  op::PureModel m(1);
  for (std::size_t j = 0; j < q.size(); ++j) m.positions()[static_cast<Eigen::Index>(j)] = q[j];
  m.zero_velocities();
  m.update();
  PlantJoints g{};
  for (std::size_t j = 0; j < q.size(); ++j) g[j] = m.bias_torques()[static_cast<Eigen::Index>(j)];
  return g;
}

PlantCommandFrame hold(const PlantJoints& q, const PlantJoints& efforts = {}) {
  PlantCommandFrame c{};
  for (std::size_t j = 0; j < q.size(); ++j) c[j] = {q[j], 0, efforts[j]};
  return c;
}

HandPlant enabled_plant(double limit = 1.0, HandPlantSettings settings = {}) {
  HandPlant p(1, settings);
  p.set_gains(all_joints(3.0), all_joints(0.05));
  p.set_effort_limits(all_joints(limit));
  p.set_enabled(true);
  return p;
}

// A joint of the pinky, far from the thumb, stepped to 0.3 rad: the motor law, the cap and the
// disabled hand, each as the run of the device shows them after a second.
TEST(HandPlant, FollowsTheMotorLawOfEachJoint) {
  constexpr std::size_t kJoint = 17;
  struct Case {
    const char* name;
    bool enabled;
    double limit;
    bool gravity_feed_forward;
  };
  const Case cases[] = {
      {"tracking with gravity feed-forward", true, 1.0, true},
      {"tracking against gravity", true, 1.0, false},
      {"capped at the effort limit", true, 0.02, false},
      {"disabled", false, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandPlant p(1);
    p.set_gains(all_joints(3.0), all_joints(0.05));
    p.set_effort_limits(all_joints(c.limit));
    p.set_enabled(c.enabled);
    PlantJoints target{};
    target[kJoint] = 0.3;
    const PlantJoints ff = c.gravity_feed_forward ? gravity_at(target) : PlantJoints{};
    p.command(hold(target, ff));
    double peak_effort = 0;
    for (int i = 0; i < 200; ++i) {
      p.advance(0.005);
      peak_effort = std::max(peak_effort, std::abs(p.efforts()[kJoint]));
      EXPECT_DOUBLE_EQ(p.currents()[kJoint], c.enabled ? 2.0 * p.efforts()[kJoint] : 0.0);
    }
    const double q = p.positions()[kJoint];
    if (!c.enabled) {
      EXPECT_EQ(q, 0.0);
      EXPECT_EQ(peak_effort, 0.0);
      continue;
    }
    EXPECT_LE(peak_effort, c.limit + 1e-12);
    // 0.9 N m would be needed at the step: a cap below it is reached.
    if (c.limit < 0.9) {
      EXPECT_DOUBLE_EQ(peak_effort, c.limit);
    }
    EXPECT_NEAR(p.velocities()[kJoint], 0.0, 1e-3);
    // At rest the motor's torque holds the joint against gravity.
    const double g = gravity_at(p.positions())[kJoint];
    EXPECT_NEAR(p.efforts()[kJoint], g, 1e-4);
    if (c.gravity_feed_forward) {
      EXPECT_NEAR(q, 0.3, 1e-4);
    } else {
      EXPECT_NEAR(q, 0.3 - g / 3.0, 1e-4);  // the spring's sag under gravity
      EXPECT_GT(std::abs(g), 1e-4);
    }
    // The joints it was not asked to move stay (gravity held by their own springs).
    EXPECT_NEAR(p.positions()[kJoint - 1], 0.0, 0.01);
  }
}

// Joint positions that bring the thumb's and the index finger's task points together, found by
// descending their distance over the eight joints of the two fingers.
PlantJoints opposing_pose() {
  PlantJoints q{};
  HandPlant probe(1);
  const auto distance = [&](const PlantJoints& at) {
    probe.set_positions(at);
    return probe.task_point_distance(1);
  };
  for (int it = 0; it < 400 && distance(q) > 2e-4; ++it) {
    PlantJoints grad{};
    double norm = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      PlantJoints a = q, b = q;
      a[j] += 1e-5;
      b[j] -= 1e-5;
      grad[j] = (distance(a) - distance(b)) / 2e-5;
      norm += grad[j] * grad[j];
    }
    norm = std::sqrt(norm);
    const double step = std::min(0.02, distance(q)) / std::max(norm, 1e-9);
    for (std::size_t j = 0; j < 8; ++j) q[j] -= step * grad[j];
  }
  return q;
}

TEST(HandPlant, APressingFingerHoldsWhileItsCurrentsFollowTheCommand) {
  const PlantJoints meet = opposing_pose();
  {
    HandPlant probe(1);
    probe.set_positions(meet);
    ASSERT_LT(probe.task_point_distance(1), 3e-4) << "the two pads do not meet at the pose found";
  }
  HandPlant p = enabled_plant();
  const auto run = [&](const PlantJoints& target, double seconds) {
    p.command(hold(target));
    for (double t = 0; t < seconds; t += 0.005) p.advance(0.005);
  };
  run(meet, 1.5);
  ASSERT_TRUE(p.touching(1)) << p.task_point_distance(1);
  EXPECT_GE(p.task_point_distance(1), p.contact_gap(1) - 1e-9);
  const PlantJoints contact = p.positions();
  double first_push = 0;
  for (std::size_t j = 0; j < 8; ++j) first_push += std::abs(p.currents()[j]);
  EXPECT_GT(first_push, 0.0);

  // Pushing twice as far past the contact: nothing moves, the currents grow.
  PlantJoints deeper = meet;
  for (std::size_t j = 0; j < 8; ++j) deeper[j] += meet[j] - contact[j];
  run(deeper, 0.5);
  double second_push = 0;
  for (std::size_t j = 0; j < 20; ++j) {
    EXPECT_NEAR(p.positions()[j], contact[j], 1e-9) << "joint " << j;
    if (j < 8) second_push += std::abs(p.currents()[j]);
  }
  EXPECT_GT(second_push, 1.5 * first_push);
  // The other fingers carry no load.
  for (std::size_t j = 8; j < 20; ++j) EXPECT_LT(std::abs(p.currents()[j]), 0.01) << "joint " << j;

  // Released, the two come apart.
  run(PlantJoints{}, 1.0);
  EXPECT_GT(p.task_point_distance(1), p.contact_gap(1) + 0.005);
  EXPECT_FALSE(p.touching(1));
}

TEST(HandPlant, AFingerOutOfReachStopsAtItsWiderGap) {
  const PlantJoints meet = opposing_pose();
  HandPlantSettings wide;
  wide.extra_gap_m[1] = 0.015;
  HandPlant p = enabled_plant(1.0, wide);
  p.command(hold(meet));
  for (int i = 0; i < 300; ++i) p.advance(0.005);
  const double gap = HandPlantSettings{}.contact_gap_m + 0.015;
  EXPECT_GE(p.task_point_distance(1), gap - 1e-9);
  EXPECT_LE(p.task_point_distance(1), gap + 0.0002);
  EXPECT_TRUE(p.touching(1));
}

TEST(HandPlant, EnablingHoldsThePresentPose) {
  HandPlant p(1);
  PlantJoints q{};
  q[5] = 0.4;
  p.set_positions(q);
  p.set_gains(all_joints(3.0), all_joints(0.05));
  p.command(hold(PlantJoints{}));  // an old command does not outlive the disable
  p.set_enabled(true);
  for (int i = 0; i < 100; ++i) p.advance(0.005);
  EXPECT_NEAR(p.positions()[5], 0.4, 0.01);
  p.set_enabled(false);
  const PlantJoints at_disable = p.positions();
  p.command(hold(PlantJoints{}));
  for (int i = 0; i < 100; ++i) p.advance(0.005);
  EXPECT_EQ(p.positions(), at_disable);
  EXPECT_EQ(p.currents(), PlantJoints{});
}

}  // namespace
}  // namespace ovix::test
