#pragma once

// The forward-kinematics result that `hand_joint_angles` leaves per device for the handlers that
// only need poses (`hand_skeleton`, `tip_poses`): one immutable snapshot per solved frame,
// replaced whole.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/schema/geometry.hpp"

namespace ovix::sdk::algorithms {

struct FkSnapshot {
  std::vector<core::Pose> tips;  ///< one per fingertip, thumb first
  /// The wrist first, then four links per finger (thumb to pinky), then any further links.
  std::vector<std::pair<std::string, core::Pose>> links;
  std::uint64_t timestamp_us = 0;
  std::array<double, 5> finger_confidence{};
  std::uint32_t seq = 0;
};

/// `FkSnapshotShare`: per device serial number the latest snapshots, the newest last. `set`
/// publishes, `get` takes the latest, `next_after` the one a consumer that emitted `seq` last
/// emits next. The publisher may solve the following frame before a consumer has run for the
/// trigger of this one; the consumer then still finds its snapshot here instead of only the
/// newer one, so no solved frame is skipped. As many are held as a trigger channel keeps
/// (`kHeldSnapshots`): a consumer further behind has lost triggers anyway.
class FkSnapshotShare {
 public:
  using Value = std::shared_ptr<const FkSnapshot>;
  static constexpr std::size_t kHeldSnapshots = 16;

  /// The latest snapshot of `serial`, or nullptr.
  Value get(std::string_view serial) const;
  /// The oldest held snapshot whose seq comes after `seq` (32-bit wrapping: a difference
  /// below 2^31), else the latest (which may carry `seq` itself), or nullptr.
  Value next_after(std::string_view serial, std::uint32_t seq) const;
  /// Publishes `snapshot` as the latest of `serial`, dropping the oldest held one beyond
  /// `kHeldSnapshots`; nullptr forgets the device's snapshots.
  void set(std::string_view serial, Value snapshot);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::deque<Value>, std::less<>> held_;
};

FkSnapshotShare& fk_snapshot_share();

}  // namespace ovix::sdk::algorithms
