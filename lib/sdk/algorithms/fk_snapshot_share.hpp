#pragma once

// The forward-kinematics result that `hand_joint_angles` leaves per device for the handlers that
// only need poses (`hand_skeleton`, `tip_poses`): one immutable snapshot per solved frame,
// replaced whole.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/schema/geometry.hpp"
#include "sdk/device/glove/handlers/registry.hpp"

namespace ovix::sdk::algorithms {

struct FkSnapshot {
  std::vector<core::Pose> tips;  ///< one per fingertip, thumb first
  /// The wrist first, then four links per finger (thumb to pinky), then any further links.
  std::vector<std::pair<std::string, core::Pose>> links;
  std::uint64_t timestamp_us = 0;
  std::array<double, 5> finger_confidence{};
  std::uint32_t seq = 0;
};

/// `FkSnapshotShare`: the latest snapshot per device serial number. `set` publishes, `get`
/// takes the latest.
glove::SerialRegistry<FkSnapshot>& fk_snapshot_share();

}  // namespace ovix::sdk::algorithms
