#pragma once

// What the two tactile handlers share: the registries through which the residual reaches
// `tactile_binary` and the posture reaches `tactile_residual`, the device's contact-model
// directory for the store's SDK user, its reload poll, and the user's sensitivity setting.

#include <filesystem>
#include <memory>
#include <optional>

#include "core/schema/types/hand_pose.hpp"
#include "core/schema/types/tactile.hpp"
#include "sdk/device/device_utils.hpp"
#include "sdk/device/glove/handlers/registry.hpp"
#include "sdk/storage/param_store.hpp"

namespace ovix::sdk::glove {

/// `ResidualRegistry`: the latest `TactileResidual` of each device (`tactile_residual` writes,
/// `tactile_binary` reads).
SerialRegistry<core::TactileResidual>& residual_registry();
/// `PoseStateRegistry`: the latest `HandJointAngles` of each device (`hand_joint_angles`
/// writes, `tactile_residual` reads).
SerialRegistry<core::HandJointAngles>& pose_state_registry();

/// The device's tactile model directory for the store's current SDK user; none when the store
/// is unbound or the user id or serial number is refused.
std::optional<std::filesystem::path> tactile_model_dir(const SdkParamStore& store);

/// The reload poll of a handler that loaded from `loaded` (looks the directory up again on
/// every 30th frame).
ModelReloadCheck tactile_model_poll(std::shared_ptr<SdkParamStore> store,
                                    std::optional<std::filesystem::path> loaded);

/// `algorithms.tactile_binary.sensitivity` as a 32-bit float: an integer or float value, else
/// 1.0 (no value, another type).
float read_tactile_sensitivity(const SdkParamStore& store);
/// The sensitivity multiplier the detector uses: 1.0 for a value that is not finite, else the
/// value clamped to [0.5, 3.0].
float effective_tactile_sensitivity(float stored);

}  // namespace ovix::sdk::glove
