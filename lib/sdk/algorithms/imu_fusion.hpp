#pragma once

// The complementary filter of one glove IMU: integrates the gyroscope and pulls the estimate's
// tilt towards the measured gravity direction with a fixed blend. The estimate maps sensor
// coordinates into a reference frame whose z axis points up; yaw is never corrected.

#include <Eigen/Geometry>
#include <cstdint>

#include "base/log/rate_limit.hpp"
#include "core/schema/types/emf_imu.hpp"

namespace ovix::sdk::algorithms {

inline constexpr std::string_view kImuFusionTarget = "ovix_sdk::algorithms::imu_fusion";

class ImuComplementaryFilter {
 public:
  /// `alpha` is the gyroscope's weight; outside [0, 1] it is clamped with a warning.
  explicit ImuComplementaryFilter(double alpha);

  /// The new orientation for one sample (also kept). A sample with a non-finite rate or
  /// acceleration is skipped: the orientation stays and its time only moves the step's start.
  Eigen::Quaterniond update(const core::ImuData& imu);

  const Eigen::Quaterniond& orientation() const { return q_; }
  double alpha() const { return alpha_; }
  bool initialized() const { return initialized_; }

 private:
  Eigen::Quaterniond normalized(const Eigen::Quaterniond& q);

  double alpha_;
  Eigen::Quaterniond q_ = Eigen::Quaterniond::Identity();
  std::uint64_t last_timestamp_us_ = 0;
  bool initialized_ = false;
  base::log::RateLimiter warnings_;
};

}  // namespace ovix::sdk::algorithms
