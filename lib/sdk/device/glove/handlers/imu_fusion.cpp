#include "sdk/device/glove/handlers/imu_fusion.hpp"

#include "core/compact/compact.hpp"

namespace ovix::sdk::glove {

OutputBytes ImuFusionHandler::on_message(const HubMessage& message) {
  auto decoded = core::compact_decode<core::ImuData>(*message);
  if (!decoded) {
    OVIX_LOG_WARN_LIMITED(warnings_, base::log::RateLimiter::Clock::now(), kImuFusionHandlerTarget,
                          "imu_data handler: failed to deserialize ImuData: {}",
                          core::to_string(decoded.error()));
    return std::nullopt;
  }
  core::ImuData out = std::move(*decoded);
  const Eigen::Quaterniond q = filter_.update(out);
  out.orientation = {q.x(), q.y(), q.z(), q.w()};
  out.orientation_covariance[0] = 0.0;
  return core::compact_to_bytes(out);
}

VirtualHandlerSpawnFn imu_fusion_handler(std::string topic) {
  return input_handler(std::move(topic), 1024,
                       [](const HandlerContext&) { return ImuFusionHandler{}; });
}

}  // namespace ovix::sdk::glove
