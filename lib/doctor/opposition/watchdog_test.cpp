// The thumb-opposition runner's small pieces: the MIT gain check, the approach watchdog's one
// report per approach, and its message.

#include "doctor/opposition/watchdog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ovix::doctor::opposition {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OppositionGains, FiniteAndNotNegative) {
  struct Case {
    const char* name;
    double gain;
    bool valid;
  };
  const Case cases[] = {
      {"zero", 0.0, true},          {"negative zero", -0.0, true},
      {"positive", 12.5, true},     {"tiny negative", -1e-300, false},
      {"NaN", std::nan(""), false}, {"infinite", std::numeric_limits<double>::infinity(), false},
  };
  for (const Case& c : cases) {
    std::vector<double> kp(20, 1.0), kd(20, 0.1);
    kp[7] = c.gain;
    EXPECT_EQ(mit_gains_valid(kp, kd), c.valid) << c.name << " as kp";
    kp[7] = 1.0;
    kd[19] = c.gain;
    EXPECT_EQ(mit_gains_valid(kp, kd), c.valid) << c.name << " as kd";
  }
}

TEST(ApproachWatchdogTest, ReportsAnApproachOnceAfterTenWholeSeconds) {
  ApproachWatchdog w;
  const Clock::time_point t0{};
  const auto tick = [&](Clock::duration at, std::size_t finger = 2,
                        OppositionStage stage = OppositionStage::Approach, bool watched = true) {
    return approach_watchdog_tick(w, stage, watched, finger, t0 + at);
  };
  EXPECT_FALSE(tick(0s));
  EXPECT_FALSE(tick(9999ms));
  EXPECT_TRUE(tick(10s));
  EXPECT_FALSE(tick(11s)) << "once per approach";
  EXPECT_FALSE(tick(30s));
  EXPECT_TRUE(w.active);
  // Another finger starts the clock again; leaving the approach stage clears it.
  EXPECT_FALSE(tick(31s, 3));
  EXPECT_TRUE(tick(41s, 3));
  EXPECT_FALSE(tick(42s, 3, OppositionStage::Pressing));
  EXPECT_FALSE(w.active);
  EXPECT_FALSE(tick(43s, 3));
  EXPECT_FALSE(tick(52s, 3));
  EXPECT_TRUE(tick(53s, 3));
  // Flags not set, or no finger under approach (the thumb, or beyond the pinky): cleared.
  for (std::size_t finger : {std::size_t{0}, std::size_t{5}}) {
    EXPECT_FALSE(tick(60s, finger));
    EXPECT_FALSE(w.active) << finger;
  }
  EXPECT_FALSE(tick(61s, 1, OppositionStage::Approach, false));
  EXPECT_FALSE(w.active);
}

TEST(ApproachWatchdogTest, MessageNamesTheTimedOutFingersInOrder) {
  EXPECT_EQ(approach_timeout_message({false, true, false, true, false}),
            "stage 1 approach timed out after 10 s on: index, ring");
  EXPECT_EQ(approach_timeout_message({true, false, false, false, true}),
            "stage 1 approach timed out after 10 s on: pinky");
  EXPECT_EQ(approach_timeout_message({}), "stage 1 approach timed out after 10 s on: ");
}

}  // namespace
}  // namespace ovix::doctor::opposition
