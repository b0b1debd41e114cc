/*
 * Estimates a sensor's orientation from gyroscope and accelerometer samples. The first finite
 * sample sets the tilt from the acceleration with zero yaw; later ones integrate the rate over the
 * time since the previous sample, then turn the result slightly towards the measured gravity
 * direction. Samples must come in time order to have an effect.
 */
#include "sdk/algorithms/imu_fusion.hpp"

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"

namespace ovix::sdk::algorithms {
namespace {

constexpr double kImuTiny = 1e-10;
constexpr std::uint64_t kLongestStepUs = 5'000'000;

bool finite(const core::Vector3F64& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

}  // namespace

ImuComplementaryFilter::ImuComplementaryFilter(double alpha) : alpha_(alpha) {
  // Written as a negation so that NaN lands here too; std::clamp would pass NaN through, so it
  // becomes 1, which leaves the gyroscope alone after the first sample.
  if (!(alpha >= 0.0 && alpha <= 1.0)) {
    OVIX_LOG_WARN(kImuFusionTarget, "ImuComplementaryFilter: alpha={} out of range (0,1), clamped",
                  alpha);
    alpha_ = std::isnan(alpha) ? 1.0 : std::clamp(alpha, 0.0, 1.0);
  }
}

Eigen::Quaterniond ImuComplementaryFilter::normalized(const Eigen::Quaterniond& q) {
  const double norm = q.norm();
  if (!(norm >= kImuTiny)) {
    OVIX_LOG_WARN_LIMITED(warnings_, base::log::RateLimiter::Clock::now(), kImuFusionTarget,
                          "ImuComplementaryFilter: quaternion near zero, returning identity");
    return Eigen::Quaterniond::Identity();
  }
  return Eigen::Quaterniond(q.coeffs() / norm);
}

Eigen::Quaterniond ImuComplementaryFilter::update(const core::ImuData& imu) {
  const std::uint64_t t = imu.header.timestamp_us;
  const Eigen::Vector3d a(imu.linear_acceleration.x, imu.linear_acceleration.y,
                          imu.linear_acceleration.z);
  const Eigen::Vector3d g(imu.angular_velocity.x, imu.angular_velocity.y, imu.angular_velocity.z);
  if (!finite(imu.linear_acceleration) || !finite(imu.angular_velocity)) {
    if (initialized_) last_timestamp_us_ = t;
    return q_;
  }
  const double a_norm = a.norm();

  if (!initialized_) {
    if (a_norm < kImuTiny) {
      OVIX_LOG_WARN(kImuFusionTarget,
                    "ImuComplementaryFilter: zero acceleration, returning identity");
      q_ = Eigen::Quaterniond::Identity();
    } else {
      const Eigen::Vector3d n = a / a_norm;
      const double roll = std::atan2(n.y(), n.z());
      const double pitch = std::atan2(-n.x(), std::sqrt(n.z() * n.z() + n.y() * n.y()));
      const double sr = std::sin(roll / 2), cr = std::cos(roll / 2);
      const double sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);
      q_ = Eigen::Quaterniond(cr * cp, sr * cp, cr * sp, -sr * sp);  // (w, x, y, z)
    }
    last_timestamp_us_ = t;
    initialized_ = true;
    return q_;
  }

  // A time that runs backwards counts as a zero step, since the unsigned difference would wrap to
  // a huge one.
  const std::uint64_t step_us = t >= last_timestamp_us_ ? t - last_timestamp_us_ : 0;
  last_timestamp_us_ = t;
  if (step_us == 0 || step_us > kLongestStepUs) return q_;

  const double dt = static_cast<double>(step_us) / 1e6;
  const Eigen::Quaterniond omega(0.0, g.x(), g.y(), g.z());
  Eigen::Quaterniond stepped(q_.coeffs() + (dt / 2.0) * (q_ * omega).coeffs());
  const Eigen::Quaterniond qg = normalized(stepped);

  if (a_norm >= 1.0 && a_norm <= 30.0) {
    const Eigen::Quaterniond up(0.0, 0.0, 0.0, 1.0);
    // The reference z axis in sensor coordinates. The cross product below is perpendicular to it,
    // so the correction has no part about the vertical.
    const Eigen::Vector3d u = (qg.conjugate() * up * qg).vec();
    const Eigen::Vector3d e = (a / a_norm).cross(u);
    // Half the correction angle, for small errors. With alpha 0.98 and a tilt error of 90 degrees,
    // e has length 1 and half 0.01, a turn of about 0.02 rad per sample.
    const Eigen::Vector3d half = (1.0 - alpha_) / 2.0 * e;
    const Eigen::Quaterniond c = normalized(Eigen::Quaterniond(1.0, half.x(), half.y(), half.z()));
    q_ = normalized(qg * c);
  } else {
    q_ = qg;
  }
  return q_;
}

}  // namespace ovix::sdk::algorithms
