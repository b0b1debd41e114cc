#pragma once

// `hand_skeleton` and `tip_poses`: triggered by each `hand_joint_angles` message, they turn the
// device's forward-kinematics snapshot (the latest at first, then the one after the last
// emitted) into the skeleton (every link with a confidence) or the five fingertip poses. A
// snapshot already emitted is skipped and counted as lag.

#include <optional>

#include "core/schema/types/hand_pose.hpp"
#include "sdk/algorithms/fk_snapshot_share.hpp"
#include "sdk/device/glove/handlers/handler_loop.hpp"

namespace ovix::sdk::glove {

/// Writes the `HandSkeleton` of a snapshot in the wrist frame `frame` into `out`, whose strings
/// and joints keep their storage.
void skeleton_into(const algorithms::FkSnapshot& snapshot, std::string_view frame,
                   core::HandSkeleton& out);

/// The `FingertipPoses` of a snapshot, numbered `seq`.
core::FingertipPoses tip_poses_of(const algorithms::FkSnapshot& snapshot, std::string_view frame,
                                  std::uint32_t seq);

VirtualHandlerSpawnFn hand_skeleton_handler();
VirtualHandlerSpawnFn tip_poses_handler();

}  // namespace ovix::sdk::glove
