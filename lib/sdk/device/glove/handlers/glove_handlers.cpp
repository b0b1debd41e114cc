/*
 * Fills a catalog with the handlers behind the glove's virtual topics, each stored under a device
 * class and a topic name. The function only registers: the factories called here return what the
 * catalog keeps, and the catalog is the only state changed. The topics range from IMU fusion,
 * skeleton and transforms to tactile data, joint angles, finger filters and the synthesized
 * results of the finger fusion.
 */
#include "sdk/device/glove/handlers/glove_handlers.hpp"

#include <string>

#include "core/device_class.hpp"
#include "sdk/device/glove/handlers/emf_poses.hpp"
#include "sdk/device/glove/handlers/hand_joint_angles.hpp"
#include "sdk/device/glove/handlers/imu_fusion.hpp"
#include "sdk/device/glove/handlers/kf_imu.hpp"
#include "sdk/device/glove/handlers/skeleton.hpp"
#include "sdk/device/glove/handlers/synthesized.hpp"
#include "sdk/device/glove/handlers/tactile_binary.hpp"
#include "sdk/device/glove/handlers/tactile_point_cloud.hpp"
#include "sdk/device/glove/handlers/tactile_residual.hpp"
#include "sdk/device/glove/handlers/tactile_zones.hpp"
#include "sdk/device/glove/handlers/tf.hpp"

namespace ovix::sdk::glove {

void install_glove_handlers(VirtualCatalogRegistry& catalog) {
  constexpr std::uint8_t kGlove = core::kDeviceClassGlove;
  for (std::string_view imu : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
    // The handler is given the full topic name with its prefix, the same string it is registered
    // under.
    std::string topic = "imu_data/" + std::string(imu);
    catalog.set_handler(kGlove, topic, imu_fusion_handler(topic));
  }
  catalog.set_handler(kGlove, "hand_skeleton", hand_skeleton_handler());
  catalog.set_handler(kGlove, "tip_poses", tip_poses_handler());
  catalog.set_handler(kGlove, "tf", tf_handler());
  catalog.set_handler(kGlove, "tf_static", tf_static_handler());
  catalog.set_handler(kGlove, "emf_poses", emf_poses_handler());
  catalog.set_handler(kGlove, "emf_poses_structural", emf_poses_structural_handler());
  catalog.set_handler(kGlove, "tactile_residual", tactile_residual_handler());
  catalog.set_handler(kGlove, "tactile_binary", tactile_binary_handler());
  catalog.set_handler(kGlove, "tactile_zones_cache", tactile_zones_cache_handler());
  catalog.set_handler(kGlove, "tactile_point_cloud", tactile_point_cloud_handler());
  catalog.set_handler(kGlove, "hand_joint_angles", hand_joint_angles_handler());
  // Here the factory gets the bare finger name, unlike the IMU loop above. The palm is not in this
  // list because it has a factory of its own, registered after the loop.
  for (std::string_view finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    catalog.set_handler(kGlove, "kf_imu/" + std::string(finger),
                        kf_imu_finger_handler(std::string(finger)));
  }
  catalog.set_handler(kGlove, "kf_imu/palm", kf_imu_palm_handler());
  // These three topics carry the results that the `hand_joint_angles` task leaves in the
  // `SynthesizedRegistry`; that task computes them only while the registry counts a consumer for
  // the glove.
  catalog.set_handler(kGlove, "synthesized/hand_joint_angles", synthesized_joint_angles_handler());
  catalog.set_handler(kGlove, "synthesized/hand_skeleton", synthesized_skeleton_handler());
  catalog.set_handler(kGlove, "synthesized/tip_poses", synthesized_tip_poses_handler());
  catalog.set_handler(core::kDeviceClassExample, "example", example_handler());
}

}  // namespace ovix::sdk::glove
