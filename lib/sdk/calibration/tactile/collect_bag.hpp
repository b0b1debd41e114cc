#pragma once

// One pose's recording of the tactile calibration: for a fixed time the glove's tactile frames
// are paired with the SDK's `hand_joint_angles` (the newest posture within 50 ms), checked and
// written as one bag file. A synchronous routine: its two stream readers run on a private
// runtime of two threads while the calling thread watches the clock and the cancellation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "core/schema/types/tactile.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk::tactile_calibration {

/// The collector has started ("ready") or begins to write the bag ("saving").
struct CollectStatus {
  std::string text;
};
/// At most once a second while collecting.
struct CollectProgress {
  float elapsed_s = 0;
  std::uint64_t paired_frames = 0;
  std::uint64_t drop_no_pose = 0;
  std::uint64_t drop_stale = 0;
};
using CollectEvent = std::variant<CollectStatus, CollectProgress>;

struct CollectStats {
  std::filesystem::path bag_path;
  std::uint64_t tactile_frames = 0;
  std::uint64_t pose_frames = 0;
  std::uint64_t drop_no_pose = 0;
  std::uint64_t drop_stale = 0;
  std::uint64_t drop_dim = 0;
  std::uint32_t frames = 0;
  float drop_fraction = 0;
  float pressure_range = 0;
  bool no_signal = true;
  bool joints_moved = false;
};

/// A failure: the cause and the contexts it passed through (innermost last).
struct CollectError {
  std::string message;
  std::vector<std::string> contexts;

  CollectError&& context(std::string text) && {
    contexts.insert(contexts.begin(), std::move(text));
    return std::move(*this);
  }
  /// Each context followed by ": ", then the cause.
  std::string display() const;
};

struct CollectRequest {
  float seconds = 0;
  std::string pose_name;
  std::filesystem::path bag_path;
  std::function<void(const CollectEvent&)> progress;
  std::function<bool()> cancelled;
  /// How often the clock, the cancellation and the readers are looked at.
  std::chrono::milliseconds poll{200};
};

/// Frames per bag: the most whose bag file stays within the bag reader's limit.
std::uint64_t max_bag_frames(std::string_view pose_name, std::string_view hand_side);

/// The routine on the device: reads `hand_side` (else "unknown"), subscribes to
/// `hand_joint_angles` and `tactile`, and records.
Result<CollectStats, CollectError> collect_tactile_bag(const OvixDevice& device,
                                                       CollectRequest request);

/// The routine after the subscriptions: the readers, the wait, the checks and the bag.
/// `max_frames` caps the accepted frames (the bag's size limit); reaching it ends the pose as if
/// its time were up.
Result<CollectStats, CollectError> collect_from_streams(std::string hand_side,
                                                        Subscription<core::HandJointAngles> poses,
                                                        Subscription<core::TactileFrame> tactile,
                                                        CollectRequest request,
                                                        std::uint64_t max_frames);

/// The statistics of the accepted data (the counters are left at zero).
CollectStats collect_statistics(const std::vector<double>& joints,
                                const std::vector<float>& pressures);

/// The first non-finite timestamp or joint value, or infinite pressure: the failure's text.
std::optional<std::string> bag_frame_fault(const std::vector<double>& times,
                                           const std::vector<double>& joints,
                                           const std::vector<float>& pressures);

}  // namespace ovix::sdk::tactile_calibration
