#pragma once
// The glove's side of a `viz` run: six topic subscriptions, the latest frame of each in one
// slot per topic, and the streaming phase that drains them and logs the changed slots once
// per tick of the update ticker.
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "commands/common/command_failure.hpp"
#include "commands/viz/run/live_state.hpp"
#include "commands/viz/scene/glove_scene.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "core/schema/types/tactile.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::cli::viz {

/// Slot order: "static hand transforms", "hand transforms", "EMF poses", "hand skeleton",
/// "tactile point cloud", "tactile data".
std::string_view glove_slot_name(std::size_t slot);

struct GloveSubscriptions {
  std::optional<sdk::Subscription<core::FrameTransforms>> tf;
  std::optional<sdk::Subscription<core::FrameTransforms>> tf_static;
  std::optional<sdk::Subscription<core::EmfPoseArray>> emf_poses;
  std::optional<sdk::Subscription<core::HandSkeleton>> hand_skeleton;
  std::optional<sdk::Subscription<core::PointCloud>> tactile_point_cloud;
  std::optional<sdk::Subscription<core::TactileFrame>> tactile;
  /// Held only so that their rate stays set.
  std::optional<sdk::Subscription<core::TactileZones>> tactile_zones;
  std::optional<sdk::Subscription<core::ImuData>> imu_palm;
  void release_all();
};

/// Subscribes the six topics in the order tf, tf_static, emf_poses, hand_skeleton,
/// tactile_point_cloud, tactile; the first failure releases the ones made and is returned.
/// Before each topic `stopped` is asked: true gives none (the ones made are released), so that
/// a run told to stop subscribes nothing more.
Result<std::optional<GloveSubscriptions>, sdk::SdkError> open_glove_subscriptions(
    const sdk::OvixDevice& device, const std::function<bool()>& stopped);

/// One drained-and-converted item of a topic.
struct GloveItem {
  enum class Kind { Update, Invalid, Ended };
  Kind kind = Kind::Update;
  std::optional<GloveSceneUpdate> update;
  std::string text;  ///< the error with its causes
};

struct GloveStreamState {
  GloveSubscriptions subs;
  /// What the last drain of the tactile point cloud left (see `drain_to_newest`): the cloud is
  /// only read to convert it, so each tick's cloud decodes into the storage of the one before.
  Result<core::PointCloud, sdk::SdkError> cloud_received{core::PointCloud{}};
  std::string device_name;
  std::array<std::optional<GloveSceneUpdate>, 6> slots;
  std::array<bool, 6> alive{true, true, true, true, true, true};
  bool changed = false;
  std::array<std::optional<std::string>, 6> last_problem;
  /// Each slot's state for the viewer page, its problem the whole line the terminal gave (or,
  /// for staleness, which the terminal does not report for the glove, "{slot}: {text}"): waiting
  /// until its first frame, live while frames come, stale after an invalid frame or once
  /// `stale_after` passed without one, and stale or unavailable with its end once it ended.
  std::array<LiveState, 6> live;
  std::optional<std::string> end_reason;
  bool interrupted = false;
  bool first_frame_seen = false;
};

/// Drains slot `slot`'s topic and converts its newest item; none when nothing was pending.
std::optional<GloveItem> drain_glove_topic(GloveStreamState& state, std::size_t slot);
/// Merges one item, taken at `now`, into the slots and tells the user about problems (once per
/// text).
void merge_glove_item(GloveStreamState& state, std::size_t slot, GloveItem item,
                      LiveClock::time_point now);

/// Makes each live slot but the static transforms' (sent once a second, and static) stale once
/// more than `stale_after` passed since its last frame. Nothing is printed.
void check_glove_staleness(GloveStreamState& state, LiveClock::time_point now,
                           std::chrono::nanoseconds stale_after);

struct GloveStreamTiming {
  std::chrono::nanoseconds period{16'666'667};
  std::chrono::nanoseconds stale_after = std::chrono::seconds(1);
  std::optional<LiveClock::time_point> deadline;
};

/// Runs the phase; its result is the error that ended it (none on Ctrl+C).
asio::awaitable<std::optional<CommandFailure>> run_glove_stream(GloveStreamState& state,
                                                                GloveScene& scene,
                                                                GloveStreamTiming timing,
                                                                sdk::InterruptSource& interrupt);

}  // namespace ovix::cli::viz
