#include "doctor/opposition/driver.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ovix::doctor::opposition {
namespace {

JointSnapshot hand_at(double q) {
  JointSnapshot s;
  s.positions.fill(q);
  s.side = 1;
  return s;
}

struct Sent {
  std::vector<DriverCommand> commands;
  CommandSink sink() {
    return [this](const DriverCommand& c) -> Result<void, std::string> {
      commands.push_back(c);
      return {};
    };
  }
};

TEST(OppositionDriver, RefusesABadSpeed) {
  for (const double speed : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    auto d = OppositionDriver::create(speed, nullptr);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "max_speed_rad_s must be finite and positive");
  }
}

TEST(OppositionDriver, HoldsTheHandUntilTheControllerRuns) {
  auto driver = std::move(*OppositionDriver::create(1.2, nullptr));
  EXPECT_EQ(driver->status().phase, OppositionPhase::Idle);
  Sent sent;
  const JointSnapshot hand = hand_at(0.3);
  ASSERT_TRUE(driver->resync(hand));
  ASSERT_TRUE(driver->step(hand, 0.005, sent.sink()));
  ASSERT_EQ(sent.commands.size(), 1u);
  const DriverCommand& c = sent.commands[0];
  for (std::size_t j = 0; j < kJoints; ++j) {
    EXPECT_DOUBLE_EQ(c.positions[j], 0.3);
    EXPECT_DOUBLE_EQ(c.velocities[j], 0.0);
    EXPECT_EQ(c.kp[j], 3.0);
    EXPECT_EQ(c.kd[j], 0.05);
    EXPECT_LE(std::abs(c.efforts[j]), 1.0);  // the feed-forward alone, clamped
  }
  JointSnapshot bad = hand;
  bad.velocities[3] = NAN;
  auto refused = driver->step(bad, 0.005, sent.sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "joint snapshot positions and velocities must be finite");
  EXPECT_EQ(sent.commands.size(), 1u);
}

// Once initialised the controller's targets pass the outer limit: no joint moves by more than
// the driver's speed × dt per step, and its velocity is that step over dt; dt is clamped to
// 0.05 s. The driver here is slower (0.5 rad/s) than the controller's own limit (1.2 rad/s).
TEST(OppositionDriver, TheOuterSpeedLimit) {
  auto driver = std::move(*OppositionDriver::create(0.5, nullptr));
  JointSnapshot hand = hand_at(1.0);  // far from the initialisation posture
  ASSERT_TRUE(driver->resync(hand));
  ASSERT_TRUE(driver->begin_initialization(hand));
  Sent sent;
  for (const double dt : {0.005, 0.005, 1.0}) {
    ASSERT_TRUE(driver->step(hand, dt, sent.sink()));
  }
  const double used[] = {0.005, 0.005, 0.05};
  JointArray previous = hand.positions;
  double largest = 0;
  for (std::size_t k = 0; k < sent.commands.size(); ++k) {
    const DriverCommand& c = sent.commands[k];
    for (std::size_t j = 0; j < kJoints; ++j) {
      const double step = c.positions[j] - previous[j];
      EXPECT_LE(std::abs(step), 0.5 * used[k] + 1e-12) << "joint " << j << " step " << k;
      EXPECT_NEAR(c.velocities[j], step / used[k], 1e-9);
      largest = std::max(largest, std::abs(step));
    }
    previous = c.positions;
  }
  EXPECT_NEAR(largest, 0.5 * 0.05, 1e-12);  // some joint is held back by the limit
}

TEST(OppositionDriver, ARecorderKeepsTheStepsItAsksFor) {
  struct Keeper final : RecorderSlot {
    int asked = 0;
    std::vector<DriverStepRecord> kept;
    bool wants_step() override { return ++asked % 2 == 1; }
    bool keep_step(const Result<void, std::string>& r) override { return !r; }
    void record(const DriverStepRecord& record) override { kept.push_back(record); }
  };
  auto driver = std::move(*OppositionDriver::create(1.2, nullptr));
  auto keeper = std::make_shared<Keeper>();
  driver->set_recorder(keeper);
  const JointSnapshot hand = hand_at(0.0);
  int sends = 0;
  const CommandSink failing = [&sends](const DriverCommand&) -> Result<void, std::string> {
    return ++sends == 3 ? fail(std::string("link down")) : Result<void, std::string>{};
  };
  for (int i = 0; i < 4; ++i) (void)driver->step(hand, 0.2, failing);
  // Asked before every step; steps 1 and 3 wanted; only step 3's failed send is kept.
  EXPECT_EQ(keeper->asked, 4);
  ASSERT_EQ(keeper->kept.size(), 1u);
  EXPECT_EQ(keeper->kept[0].sink_error, "link down");
  EXPECT_EQ(keeper->kept[0].raw_dt, 0.2);
  EXPECT_EQ(keeper->kept[0].dt, 0.05);
}

}  // namespace
}  // namespace ovix::doctor::opposition
