#pragma once
// The checks and conversions of the glove's frames before the viewer shows them: transform
// lists, the 21-joint skeleton, the 526-point tactile cloud and the 24 x 31 tactile matrix.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/viz/scene/glove_scene.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "core/schema/types/tactile.hpp"

namespace ovix::cli::viz {

inline constexpr std::size_t kTactilePoints = 526;
inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileColumns = 31;

/// The list unchanged, or the first problem ("invalid frame transform {i}: ...").
Result<core::FrameTransforms, std::string> validate_frame_transforms(core::FrameTransforms list);
/// Exactly 744 values: "invalid tactile matrix: expected 744 values (24x31), got {}".
Result<core::TactileFrame, std::string> validate_tactile_matrix(core::TactileFrame frame);
/// 21 joints: "invalid hand skeleton: expected 21 joints, got {}".
Result<core::HandSkeleton, std::string> validate_hand_skeleton(core::HandSkeleton skeleton);

/// The byte offset of a float32 field "name" inside a point of `stride` bytes.
Result<std::size_t, std::string> tactile_point_field_offset(
    const std::vector<core::PointField>& fields, std::string_view name, std::uint32_t stride);
/// The 526 points of the glove's tactile point cloud (header frame id replaced by the message's
/// `frame_id` when that is not empty).
Result<TactilePointsUpdate, std::string> decode_tactile_point_cloud(const core::PointCloud& cloud);

}  // namespace ovix::cli::viz
