/*
 * Checks joint_velocity, which subtracts the previous joint positions from the current ones,
 * divides by the time step and writes the result into a buffer the caller supplies. One table
 * covers the first sample, time steps that cannot be divided by, and the clamp. Separate tests
 * cover NaN input and mismatched lengths, which end the process instead of returning an error.
 */
#include "tactile_calibrator/contract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/crash.hpp"

namespace ovix::tactile {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(JointVelocity, Table) {
  struct Case {
    const char* name;
    std::vector<double> current;
    std::optional<std::vector<double>> previous;
    double prev_time;
    double time;
    std::optional<double> clamp;
    std::vector<double> expected;
  };
  // A usable step gives difference over dt, so 1.0 over 0.01 is 100, and a clamp of 50 cuts it to
  // 50 with its sign kept. Equal, nearly equal, reversed or NaN times give the plain difference,
  // as in 1.5 - 1.0 = 0.5.
  const Case cases[] = {
      {"first call is zero", {3.0, -4.0}, std::nullopt, 0.0, 1.0, std::nullopt, {0.0, 0.0}},
      {"equal times divide by 1",
       {3.0, -4.0},
       std::vector{1.0, 1.0},
       2.0,
       2.0,
       std::nullopt,
       {2.0, -5.0}},
      {"5e-7 apart divides by 1", {1.5}, std::vector{1.0}, 1.0, 1.0 + 5e-7, std::nullopt, {0.5}},
      {"reversed times divide by 1", {2.0}, std::vector{1.0}, 5.0, 4.0, std::nullopt, {1.0}},
      {"NaN time divides by 1", {2.0}, std::vector{1.0}, kNaN, 4.0, std::nullopt, {1.0}},
      {"dt 0.01 unclamped", {1.0}, std::vector{0.0}, 0.0, 0.01, std::nullopt, {100.0}},
      {"dt 0.01 clamped at 50", {1.0, -1.0}, std::vector{0.0, 0.0}, 0.0, 0.01, 50.0, {50.0, -50.0}},
      {"clamp 0", {1.0}, std::vector{0.0}, 0.0, 1.0, 0.0, {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 99 fill makes any element that joint_velocity leaves unwritten fail the comparison, even
    // where zeros are expected.
    std::vector<double> out(c.current.size(), 99.0);
    std::optional<JointSample> prev;
    if (c.previous) prev = JointSample{*c.previous, c.prev_time};
    joint_velocity(c.current, prev, c.time, c.clamp, out);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-9) << i;
  }
}

TEST(JointVelocity, NaNVelocityStaysNaNUnderTheClamp) {
  const std::vector<double> prev{0.0};
  std::vector<double> out(1);
  joint_velocity(std::vector{kNaN}, JointSample{prev, 0.0}, 1.0, 50.0, out);
  EXPECT_TRUE(std::isnan(out[0]));
}

TEST(JointVelocityDeathTest, BrokenLengthsStopTheProcess) {
  const std::vector<double> two{1.0, 2.0};
  const std::vector<double> one{1.0};
  std::vector<double> out1(1), out2(2);
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run.
  EXPECT_EXIT(joint_velocity(two, std::nullopt, 0.0, std::nullopt, out1),
              testing::ExitedWithCode(base::kCrashExitCode), "velocity output length mismatch");
  EXPECT_EXIT(joint_velocity(two, JointSample{one, 0.0}, 1.0, std::nullopt, out2),
              testing::ExitedWithCode(base::kCrashExitCode), "prev qpos length mismatch");
}

}  // namespace
}  // namespace ovix::tactile
