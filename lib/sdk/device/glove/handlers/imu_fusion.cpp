/*
 * Decodes each message into one reused sample and returns it with the filter's orientation written
 * over the received one, so the remaining fields pass through.
 */
#include "sdk/device/glove/handlers/imu_fusion.hpp"

#include "core/compact/compact.hpp"

namespace ovix::sdk::glove {

OutputBytes ImuFusionHandler::on_message(const HubMessage& message) {
  // A failed decode returns before the filter runs, so no partly read sample reaches it.
  if (auto decoded = core::compact_decode_into(*message, sample_); !decoded) {
    OVIX_LOG_WARN_LIMITED(warnings_, base::log::RateLimiter::Clock::now(), kImuFusionHandlerTarget,
                          "imu_data handler: failed to deserialize ImuData: {}",
                          core::to_string(decoded.error()));
    return std::nullopt;
  }
  const Eigen::Quaterniond q = filter_.update(sample_);
  sample_.orientation = {q.x(), q.y(), q.z(), q.w()};
  // Overwrites just the first element; the other eight stay as received.
  sample_.orientation_covariance[0] = 0.0;
  return output_of(sample_);
}

VirtualHandlerSpawnFn imu_fusion_handler(std::string topic) {
  return input_handler(std::move(topic), 1024,
                       [](const HandlerContext&) { return ImuFusionHandler{}; });
}

}  // namespace ovix::sdk::glove
