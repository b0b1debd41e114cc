/*
 * Joins two streams by time: a hand skeleton arrives as the message, and its pressures come from
 * the shared zones cache under the same serial number. The skeleton's keypoints drive the skinned
 * mesh, whose vertices and the cached zones then fill one point buffer. A message yields no output
 * when it does not decode, finds no cached zones or has too few joints. The keypoint and cloud
 * buffers are members and are reused from message to message.
 */
#include "sdk/device/glove/handlers/tactile_point_cloud.hpp"

#include "core/compact/compact.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "sdk/algorithms/mesh_skinning.hpp"
#include "sdk/algorithms/tactile_point_cloud.hpp"
#include "sdk/device/glove/handlers/shared.hpp"
#include "sdk/device/glove/handlers/tactile_zones.hpp"

namespace ovix::sdk::glove {
namespace {

constexpr std::string_view kPointCloudTarget =
    "ovix_sdk::devices::ovix_glove::handlers::tactile_point_cloud";

class TactilePointCloudHandler {
 public:
  static constexpr HandlerTexts kTexts{kPointCloudTarget,
                                       "tactile_point_cloud handler lagged {} messages",
                                       "tactile_point_cloud handler: source closed"};
  static constexpr Intake kIntake = Intake::EachMessage;

  explicit TactilePointCloudHandler(const HandlerContext& ctx)
      : serial_(ctx.serial),
        side_(hand_side_from_dep_params(ctx.params)),
        skinner_(side_.side == HandSide::Right) {}

  OutputBytes on_message(const HubMessage& message) {
    auto skeleton = core::compact_decode<core::HandSkeleton>(*message);
    if (!skeleton) {
      OVIX_LOG_WARN_LIMITED(warnings_, std::chrono::steady_clock::now(), kPointCloudTarget,
                            "tactile_point_cloud: failed to deserialize HandSkeleton: {}",
                            core::to_string(skeleton.error()));
      return std::nullopt;
    }
    const std::uint64_t ts = skeleton->header.timestamp_us;
    // Looked up before the joint count is checked, so a short skeleton with an empty cache is
    // logged as waiting. The shared pointer keeps the frame alive even if the queue is dropped
    // meanwhile.
    auto zones = zones_cache().lookup(serial_, ts);
    if (!zones) {
      OVIX_LOG_DEBUG(kPointCloudTarget,
                     "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts={})", ts);
      return std::nullopt;
    }
    // Guards the indexing below; joints beyond the needed keypoints are ignored.
    if (skeleton->joints.size() < algorithms::kSkeletonKeypoints) {
      OVIX_LOG_WARN_LIMITED(warnings_, std::chrono::steady_clock::now(), kPointCloudTarget,
                            "tactile_point_cloud: skeleton joint count {} < {}",
                            skeleton->joints.size(), algorithms::kSkeletonKeypoints);
      return std::nullopt;
    }
    for (std::size_t k = 0; k < algorithms::kSkeletonKeypoints; ++k) {
      const auto& p = skeleton->joints[k].pose.position;
      keypoints_[k] = Eigen::Vector3f(p[0], p[1], p[2]);
    }
    algorithms::taxel_points(skinner_.skin(keypoints_), *zones, cloud_.data);
    const std::string frame(wrist_frame_of(side_.side));
    // A skeleton without a time takes that of its zones: stamp 0 with zones at 1'010'000 gives a
    // cloud at 1'010'000.
    cloud_.header = {skeleton->header.seq, ts != 0 ? ts : zones->header.timestamp_us, frame};
    cloud_.frame_id = frame;
    cloud_.point_stride = algorithms::kPointStride;
    // Filled on the first cloud and then kept, since the layout is fixed: four 4-byte values at
    // offsets 0, 4, 8 and 12.
    if (cloud_.fields.empty())
      cloud_.fields = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}};
    return output_of(cloud_);
  }

 private:
  std::string serial_;
  // Must stay declared before the skinner, whose initialiser reads the side.
  HandSideFrames side_;
  algorithms::Skinner skinner_;
  std::array<Eigen::Vector3f, algorithms::kSkeletonKeypoints> keypoints_{};
  core::PointCloud cloud_;
  base::log::RateLimiter warnings_;
};

}  // namespace

VirtualHandlerSpawnFn tactile_point_cloud_handler() {
  return input_handler("tactile_point_cloud", 16,
                       [](const HandlerContext& ctx) { return TactilePointCloudHandler(ctx); });
}

}  // namespace ovix::sdk::glove
