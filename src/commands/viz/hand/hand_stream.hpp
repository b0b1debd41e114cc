#pragma once
// The streaming phase of a second-generation hand's `viz` run: the joint states (and the
// fingertip streams) drained to their latest frame on every tick of the update ticker, each
// stream's state kept (waiting, live, stale, unavailable, ended), and the scene updated once
// per tick, until Ctrl+C, a failed update or, before the first valid frame, the start-up
// deadline.
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "commands/common/command_failure.hpp"
#include "commands/viz/model/hand_model.hpp"
#include "commands/viz/run/live_state.hpp"
#include "commands/viz/scene/hand_scene.hpp"
#include "commands/viz/tactile/fingertip_decoder.hpp"
#include "core/schema/types/fingertip.hpp"
#include "core/schema/types/joint_state.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::cli::viz {

/// Drains `sub` to its newest message, decoded into `newest`: every message queued now is
/// taken, and the last one stays; the first receive error other than `NoData` replaces it and
/// ends the draining. False when nothing was queued (`newest` is left as it was). A message
/// decodes into the storage of the one before, so that a stream drained on every tick
/// allocates nothing once its frames have room.
template <class T>
bool drain_to_newest(sdk::Subscription<T>& sub, Result<T, sdk::SdkError>& newest) {
  bool taken = false;
  for (;;) {
    if (!newest) newest = T{};  // a frame again after an error
    auto r = sub.try_recv_into(*newest);
    if (r) {
      taken = true;
      continue;
    }
    if (r.error().kind() == sdk::SdkError::Kind::NoData) return taken;
    newest = fail(std::move(r.error()));
    return true;
  }
}

/// `drain_to_newest` into a value of its own: none when nothing was queued.
template <class T>
std::optional<Result<T, sdk::SdkError>> drain_to_newest(sdk::Subscription<T>& sub) {
  std::optional<Result<T, sdk::SdkError>> kept(std::in_place, T{});
  if (!drain_to_newest(sub, *kept)) kept.reset();
  return kept;
}

struct FingertipSlot {
  LiveState state;
  std::optional<sdk::Subscription<core::FingertipSensorData>> sub;
  bool active = false;
  std::optional<FingertipDecoder> decoder;  ///< the payload layout of the current digest
  std::optional<FingertipFrame> frame;      ///< the latest accepted frame
  /// What the last drain left: its newest message or its error (see `drain_to_newest`).
  Result<core::FingertipSensorData, sdk::SdkError> received{core::FingertipSensorData{}};
  std::uint64_t timestamp_us = 0;
};

/// A fingertip pad's set-up as the scene draws it, from its decoder.
FingertipGeometry fingertip_geometry(const FingertipDecoder& decoder);

/// Reads finger `finger`'s info record again and builds its decoder (after a digest change).
using FingertipRefresh = std::function<Result<FingertipDecoder, std::string>(std::size_t finger)>;

struct HandStreamState {
  HandModel* model = nullptr;
  std::optional<sdk::Subscription<core::JointStateFrame>> joint_sub;
  /// What the last drain of `joint_sub` left (see `drain_to_newest`).
  Result<core::JointStateFrame, sdk::SdkError> joint_received{core::JointStateFrame{}};
  bool joint_active = false;
  LiveState joint;
  std::uint64_t last_joint_timestamp_us = 0;
  std::uint64_t joint_frame_count = 0;
  std::optional<LiveClock::time_point> last_joint_time;
  std::array<FingertipSlot, 5> tips;
  FingerGeometry geometry;
  FingertipRefresh refresh;
  bool stream_ended = false;
  std::optional<std::string> end_reason;
  bool interrupted = false;
  bool first_frame_seen = false;
};

/// The joint-state handler: one drained result applied to the state and the model; true when
/// the joint stream stopped being active.
bool handle_joint_result(HandStreamState& state,
                         const Result<core::JointStateFrame, sdk::SdkError>& result,
                         LiveClock::time_point now);

/// The fingertip handler of finger `finger`: one drained result applied to its slot (decoded,
/// or its digest change followed by one refresh of the metadata); true when the stream stopped
/// being active.
bool handle_fingertip_result(HandStreamState& state, std::size_t finger,
                             const Result<core::FingertipSensorData, sdk::SdkError>& result,
                             LiveClock::time_point now);

struct HandStreamTiming {
  std::chrono::nanoseconds period{16'666'667};
  std::chrono::nanoseconds stale_after = std::chrono::seconds(1);
  std::optional<LiveClock::time_point> deadline;  ///< the start-up deadline, when given
};

/// Runs the phase; its result is the error that ended it (none on Ctrl+C).
asio::awaitable<std::optional<CommandFailure>> run_hand_stream(HandStreamState& state,
                                                               HandScene& scene,
                                                               HandStreamTiming timing,
                                                               sdk::InterruptSource& interrupt);

}  // namespace ovix::cli::viz
