#pragma once

// The glove's transform tree: `tf` publishes the moving waist-to-wrist transform for each palm
// IMU sample; `tf_static` the two rigid transforms below the wrist (EMF transmitter, palm IMU)
// once a second.

#include <array>
#include <chrono>

#include "core/schema/geometry.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk::glove {

/// A rotation quaternion of 32-bit floats, scalar first.
struct QuatF {
  float w = 1, x = 0, y = 0, z = 0;
};

/// The Hamilton product a ⊗ b.
QuatF hamilton(const QuatF& a, const QuatF& b) noexcept;
/// Roll, pitch, yaw (radians, Z-Y-X order) to a quaternion, computed in double precision.
QuatF quat_from_euler(float roll, float pitch, float yaw) noexcept;
/// A quaternion to roll, pitch, yaw (pitch at ±π/2 where the argument reaches ±1).
std::array<float, 3> euler_from_quat(const QuatF& q) noexcept;

/// The waist-to-wrist offset of `side` from the store: position (m) and rotation, each key on
/// its own falling back to the side's default when it does not hold exactly three numbers.
struct WaistToWrist {
  std::array<float, 3> position;
  QuatF rotation;
};
WaistToWrist waist_to_wrist_offset(const SdkParamStore& store, HandSide side);

/// The wrist's rotation below the waist for a palm IMU orientation (x, y, z, w).
QuatF wrist_rotation(const core::Quaternion<double>& imu, HandSide side,
                     const QuatF& offset) noexcept;

/// `tf`'s work per palm IMU sample: the waist-to-wrist transform of its orientation.
class TfHandler {
 public:
  static constexpr HandlerTexts kTexts{"ovix_sdk::devices::ovix_glove::handlers::tf",
                                       "tf handler: lagged {} messages",
                                       "tf handler: source closed"};
  static constexpr Intake kIntake = Intake::EachMessage;

  explicit TfHandler(const HandlerContext& ctx);
  OutputBytes on_message(const HubMessage& message);

 private:
  std::shared_ptr<SdkParamStore> store_;
  HandSide side_;
  std::string_view wrist_;
  base::log::RateLimiter warnings_;
  // Decoded and built again for every sample, in the storage of the one before.
  core::ImuData imu_;
  core::FrameTransforms out_;
};

VirtualHandlerSpawnFn tf_handler();
/// `tf_static`, once every `period` (one second on the glove).
VirtualHandlerSpawnFn tf_static_handler(std::chrono::milliseconds period = std::chrono::seconds(1));

}  // namespace ovix::sdk::glove
