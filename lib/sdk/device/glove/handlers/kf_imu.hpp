#pragma once

// `kf_imu/<finger>` and `kf_imu/palm`: each republishes its raw `imu_raw/...` input unchanged
// and feeds five of every eight samples (800 Hz → the filters' 500 Hz) into the glove's shared
// finger filters: a finger topic into its own filter, the palm topic into all five. Log target
// `ovix_sdk::devices::ovix_glove::handlers::kf_imu`.

#include <string_view>

#include "sdk/device/glove/handlers/handler_loop.hpp"
#include "sdk/device/glove/handlers/kf_shared.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kKfImuTarget = "ovix_sdk::devices::ovix_glove::handlers::kf_imu";

/// The 0.625 rate accumulator: whether this sample reaches the filter.
struct RateAccumulator {
  double value = 0;
  bool admit() {
    value += 0.625;
    if (value < 1.0) return false;
    value -= 1.0;
    return true;
  }
};

/// The spawn of `kf_imu/<finger>` (finger "thumb" to "pinky").
VirtualHandlerSpawnFn kf_imu_finger_handler(std::string finger);
/// The spawn of `kf_imu/palm`.
VirtualHandlerSpawnFn kf_imu_palm_handler();

}  // namespace ovix::sdk::glove
