#pragma once

// The buffers of the tactile calibration's collection (the tactile task and the pose task run
// by the collecting procedure): pairs of a tactile frame and the hand posture of the same moment,
// within 50,000 µs. The two tasks (`run_tactile_collection`, `run_pose_collection`) receive from
// the device's typed subscriptions until cancelled or until their stream fails, one per-event step
// per message; the procedure starts and cancels them and decides what to do with the buffers
// afterwards. Log target `ovix_sdk::tactile::collect`.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "core/schema/types/tactile.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kTactileCollectTarget = "ovix_sdk::tactile::collect";
/// A tactile frame pairs with a posture at most this far from it.
inline constexpr std::int64_t kPairingWindowUs = 50'000;

struct CollectionBuffers {
  std::atomic<std::uint64_t> tactile_received{0};
  std::atomic<std::uint64_t> pose_received{0};

  /// The latest posture (20 values: the first four angles of the five fingers) and its time.
  struct PoseSlot {
    bool present = false;
    std::array<double, 20> pose{};
    std::uint64_t timestamp_us = 0;
  };
  std::mutex pose_mutex;
  PoseSlot latest_pose;

  // Owned by the tactile task while it runs.
  std::optional<std::uint64_t> base_us;
  std::vector<double> times;     ///< seconds since the base time
  std::vector<double> poses;     ///< 20 per accepted frame
  std::vector<float> pressures;  ///< 744 per accepted frame, negative values as NaN
  // Counters the collecting procedure reads while the tasks run.
  std::atomic<std::uint64_t> accepted{0};  ///< frames in `times`
  std::atomic<std::uint64_t> rejected_length{0};
  std::atomic<std::uint64_t> without_pose{0};
  std::atomic<std::uint64_t> out_of_sync{0};
  /// At most this many frames are accepted; a frame that would pass it is dropped uncounted and
  /// `full` is set.
  std::uint64_t max_frames = std::numeric_limits<std::uint64_t>::max();
  std::atomic<bool> full{false};
  std::int64_t last_accepted_us = std::numeric_limits<std::int64_t>::min();
  /// Both tasks may fail: the error slot and the flag are written under this mutex.
  std::mutex error_mutex;
  std::string error;
  bool failed = false;
  bool length_error_logged = false;
  bool non_monotonic_warned = false;
};

/// The tactile task's step for one frame.
void collect_tactile_frame(CollectionBuffers& buffers, const core::TactileFrame& frame);
/// The pose task's step for one message.
void collect_pose(CollectionBuffers& buffers, const core::HandJointAngles& angles);
/// A stream of either task failed: "{stream} stream ended after {n} frame(s): {error}" logged as
/// "collect: {}", kept as the error, the failed flag set.
void collect_stream_failed(CollectionBuffers& buffers, bool tactile, std::string_view error);

/// The tactile task: each frame of `frames` through `collect_tactile_frame` until `cancel` is
/// cancelled (looked at first when both are ready) or a receive fails (`collect_stream_failed`
/// with the failure's message); then "collect: tactile task exit rx={}".
asio::awaitable<void> run_tactile_collection(Subscription<core::TactileFrame> frames,
                                             std::shared_ptr<CollectionBuffers> buffers,
                                             base::channel::CancellationToken cancel);
/// The pose task, the same over `poses` with `collect_pose`; "collect: pose task exit rx={}".
asio::awaitable<void> run_pose_collection(Subscription<core::HandJointAngles> poses,
                                          std::shared_ptr<CollectionBuffers> buffers,
                                          base::channel::CancellationToken cancel);

}  // namespace ovix::sdk::glove
