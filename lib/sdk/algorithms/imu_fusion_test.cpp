#include "sdk/algorithms/imu_fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "client/testing/log_capture.hpp"

namespace ovix::sdk::algorithms {
namespace {

using client::testing::LogCapture;

core::ImuData sample(std::uint64_t t_us, Eigen::Vector3d a,
                     Eigen::Vector3d g = Eigen::Vector3d::Zero()) {
  core::ImuData imu;
  imu.header.timestamp_us = t_us;
  imu.linear_acceleration = {a.x(), a.y(), a.z()};
  imu.angular_velocity = {g.x(), g.y(), g.z()};
  return imu;
}

// The angle between two rotations, in radians.
double angle_between(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return a.angularDistance(b);
}

TEST(ImuComplementaryFilter, FirstSampleIsTheAccelerometerTilt) {
  struct Case {
    Eigen::Vector3d a;
    Eigen::Quaterniond expected;
  };
  const double h = std::numbers::sqrt2 / 2;
  const Case cases[] = {
      {{0, 0, 9.81}, Eigen::Quaterniond::Identity()},
      {{0, 9.81, 0}, Eigen::Quaterniond(h, h, 0, 0)},   // roll +90 degrees
      {{-9.81, 0, 0}, Eigen::Quaterniond(h, 0, h, 0)},  // pitch +90 degrees
  };
  for (const Case& c : cases) {
    ImuComplementaryFilter filter(0.98);
    const Eigen::Quaterniond q = filter.update(sample(1000, c.a));
    EXPECT_LT(angle_between(q, c.expected), 1e-9) << q.coeffs().transpose();
    // The estimate maps the measured "up" onto the reference z axis.
    EXPECT_LT((q * c.a.normalized() - Eigen::Vector3d::UnitZ()).norm(), 1e-9);
  }
  LogCapture logs;
  ImuComplementaryFilter filter(0.98);
  EXPECT_TRUE(filter.update(sample(1000, {0, 0, 0})).isApprox(Eigen::Quaterniond::Identity()));
  EXPECT_TRUE(logs.has("ImuComplementaryFilter: zero acceleration, returning identity"));
}

TEST(ImuComplementaryFilter, StepsThatAreSkipped) {
  const Eigen::Vector3d a(0, 0, 9.81), spin(0, 0, 1.0);
  ImuComplementaryFilter filter(0.98);
  const Eigen::Quaterniond first = filter.update(sample(1000, a, spin));
  EXPECT_TRUE(filter.update(sample(1000, a, spin)).isApprox(first));       // repeated time
  EXPECT_TRUE(filter.update(sample(7'000'000, a, spin)).isApprox(first));  // a gap above 5 s
  // The next step is measured from 7 000 000: 10 ms of 1 rad/s about z.
  const Eigen::Quaterniond turned = filter.update(sample(7'010'000, a, spin));
  EXPECT_NEAR(angle_between(turned, first), 0.01, 1e-6);
  EXPECT_TRUE(filter.update(sample(7'005'000, a, spin)).isApprox(turned));     // backwards: skipped
  const Eigen::Quaterniond again = filter.update(sample(7'015'000, a, spin));  // from 7 005 000
  EXPECT_NEAR(angle_between(again, turned), 0.01, 1e-6);
  // A non-finite sample keeps the estimate; its time starts the next step.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(filter.update(sample(7'020'000, {nan, 0, 9.81}, spin)).isApprox(again));
  EXPECT_TRUE(filter.update(sample(7'025'000, a, {0, nan, 0})).isApprox(again));
  EXPECT_NEAR(angle_between(filter.update(sample(7'035'000, a, spin)), again), 0.01, 1e-6);
}

TEST(ImuComplementaryFilter, ImplausibleAccelerationLeavesPureGyroscopeIntegration) {
  for (double magnitude : {0.5, 35.0}) {
    SCOPED_TRACE(magnitude);
    ImuComplementaryFilter filter(0.5);  // a strong pull, were it applied
    filter.update(sample(0, {0, 0, 9.81}));
    // A sideways "gravity" of implausible size and a rotation about x of 0.5 rad/s for 1 s.
    Eigen::Quaterniond q;
    for (int i = 1; i <= 100; ++i)
      q = filter.update(sample(i * 10'000, {0, magnitude, 0}, {0.5, 0, 0}));
    EXPECT_NEAR(
        angle_between(q, Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()))), 0.0,
        1e-4);
  }
}

TEST(ImuComplementaryFilter, TiltConvergesToGravityAndYawIsNeverCorrected) {
  ImuComplementaryFilter filter(0.98);
  filter.update(sample(0, {0, 0, 9.81}));
  // At rest, tilted by 90 degrees about x, with no rotation measured: the estimate follows the
  // accelerometer slowly.
  const Eigen::Vector3d tilted(0, 9.81, 0);
  Eigen::Quaterniond q;
  for (int i = 1; i <= 2000; ++i) q = filter.update(sample(i * 10'000, tilted));
  EXPECT_LT((q * tilted.normalized() - Eigen::Vector3d::UnitZ()).norm(), 1e-3);

  // Turning about the vertical at 1 rad/s for 1 s: the yaw is integrated and kept.
  ImuComplementaryFilter yaw(0.98);
  yaw.update(sample(0, {0, 0, 9.81}));
  for (int i = 1; i <= 100; ++i) q = yaw.update(sample(i * 10'000, {0, 0, 9.81}, {0, 0, 1.0}));
  // First-order integration: an error of a few 1e-6 rad over the second.
  EXPECT_NEAR(
      angle_between(q, Eigen::Quaterniond(Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ()))), 0.0,
      2e-5);
}

TEST(ImuComplementaryFilter, AlphaOutOfRangeIsClamped) {
  LogCapture logs;
  EXPECT_EQ(ImuComplementaryFilter(1.5).alpha(), 1.0);
  EXPECT_EQ(ImuComplementaryFilter(-0.2).alpha(), 0.0);
  EXPECT_EQ(ImuComplementaryFilter(0.98).alpha(), 0.98);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "ImuComplementaryFilter: alpha=1.5 out of range (0,1), clamped",
                                 "ImuComplementaryFilter: alpha=-0.2 out of range (0,1), clamped",
                             }));
  // With alpha 1 the accelerometer is ignored after the first sample.
  ImuComplementaryFilter gyro_only(1.5);
  const Eigen::Quaterniond first = gyro_only.update(sample(0, {0, 0, 9.81}));
  EXPECT_TRUE(gyro_only.update(sample(10'000, {0, 9.81, 0})).isApprox(first));
}

}  // namespace
}  // namespace ovix::sdk::algorithms
