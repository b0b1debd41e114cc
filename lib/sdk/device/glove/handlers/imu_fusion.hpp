#pragma once

// The glove's `imu_data/<imu>` topics: each raw `ImuData` sample of `imu_raw/<imu>` republished
// with its orientation from the IMU's complementary filter (one filter per task).

#include "core/schema/types/emf_imu.hpp"
#include "sdk/algorithms/imu_fusion.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kImuFusionHandlerTarget =
    "ovix_sdk::devices::ovix_glove::handlers::imu_fusion";

class ImuFusionHandler {
 public:
  static constexpr HandlerTexts kTexts{kImuFusionHandlerTarget,
                                       "imu_data handler: lagged {} messages",
                                       "imu_data handler: source closed",
                                       {},
                                       true,
                                       "imu_data"};
  static constexpr Intake kIntake = Intake::EachMessage;

  ImuFusionHandler() : filter_(0.98) {}

  OutputBytes on_message(const HubMessage& message);

 private:
  algorithms::ImuComplementaryFilter filter_;
  base::log::RateLimiter warnings_;
  core::ImuData sample_;  // each sample decoded into the storage of the one before
};

/// The spawn of one `imu_data/<imu>` topic.
VirtualHandlerSpawnFn imu_fusion_handler(std::string topic);

}  // namespace ovix::sdk::glove
