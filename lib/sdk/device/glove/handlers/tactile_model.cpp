/*
 * Holds what the tactile handlers share: the per-serial registries that pass residuals and hand
 * poses between them, the lookup of the user's model directory, the reload poll built on that
 * lookup, and the sensitivity setting. Reading the setting and limiting it are separate steps, and
 * callers apply them in that order.
 */
#include "sdk/device/glove/handlers/tactile_model.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "sdk/storage/paths.hpp"

namespace ovix::sdk::glove {

// Both registries are never destroyed: the glove handlers on the hub runtime's thread, which
// lives for the process, may still write them while static objects are destroyed at exit.
SerialRegistry<core::TactileResidual>& residual_registry() {
  static auto* registry = new SerialRegistry<core::TactileResidual>();
  return *registry;
}

SerialRegistry<core::HandJointAngles>& pose_state_registry() {
  static auto* registry = new SerialRegistry<core::HandJointAngles>();
  return *registry;
}

std::optional<std::filesystem::path> tactile_model_dir(const SdkParamStore& store) {
  auto user = store.current_sdk_user_id();
  if (!user) return std::nullopt;
  auto paths = tactile_model_paths(*user, store.device_sn());
  if (!paths) return std::nullopt;
  return std::move(paths->dir);
}

ModelReloadCheck tactile_model_poll(std::shared_ptr<SdkParamStore> store,
                                    std::optional<std::filesystem::path> loaded) {
  // The closure shares ownership of the store, so the poll may outlive its creator, and it asks
  // for the directory afresh so that a change of user is seen.
  return ModelReloadCheck([store = std::move(store)] { return tactile_model_dir(*store); },
                          std::move(loaded));
}

float read_tactile_sensitivity(const SdkParamStore& store) {
  TomlNodePtr node = store.lookup(kTactileSensitivityKey);
  if (!node) return 1.0f;
  // TOML keeps integers and floats apart, so a setting written as 2 would be missed by the float
  // test alone.
  if (const auto* i = node->as_integer()) return static_cast<float>(i->get());
  if (const auto* f = node->as_floating_point()) return static_cast<float>(f->get());
  return 1.0f;
}

float effective_tactile_sensitivity(float stored) {
  // std::clamp would let NaN through and turn infinity into 3.0.
  if (!std::isfinite(stored)) return 1.0f;
  return std::clamp(stored, 0.5f, 3.0f);
}

}  // namespace ovix::sdk::glove
