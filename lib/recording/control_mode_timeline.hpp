#pragma once

// The control-mode timeline of a recorded hand: beside each subscribed device joint-state
// channel, one task polls the device's "control_mode" parameter every 200 ms, records every
// observed write of it, and hands one JSON record per event to the `FrameBuffer`. Unlike the
// channel recorders it waits for room instead of dropping.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel/broadcast.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "recording/error.hpp"
#include "recording/frame_buffer.hpp"
#include "recording/ticker.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device/param_observation.hpp"

namespace ovix::recording {

/// Period of the timeline's snapshots.
inline constexpr std::chrono::milliseconds kTimelineTick{200};

/// The state a timeline task starts from (`ControlModeTimeline::new`).
struct ControlModeTimeline {
  sdk::OvixDevice device;
  std::shared_ptr<sdk::ParamObservation> observation;
  base::channel::BroadcastReceiver<sdk::ParamObservationEvent> notifications;
  FrameSender frames;
  PausedFlag paused;
  RecordingEpoch epoch;
  StopToken stop;
  std::uint64_t sequence = 0;
  /// The epoch when the state was built.
  std::uint64_t initial_epoch = 0;
  std::uint16_t channel_id = 0;

  /// Observes "control_mode" on `device` from now on (events sent before the task starts
  /// wait in the receiver) and reads the epoch. Cannot fail.
  static ControlModeTimeline create(sdk::OvixDevice device, std::uint16_t channel_id,
                                    FrameSender frames, PausedFlag paused, RecordingEpoch epoch,
                                    StopToken stop);
};

/// The JSON Schema of the timeline channel, compact, members in ascending name order.
const std::string& control_mode_timeline_schema();

/// A fresh record: `sequence` raised by one; `modes` and `effort_units` 20 nulls each.
base::json::Object new_timeline_record(ControlModeTimeline& timeline, std::string_view kind,
                                       std::string_view status, std::uint64_t timestamp_ns);

/// Sets `modes`, `effort_units` and the status of a snapshot from the device's codes: "ok"
/// when all 20 have a mode, "partial" when some do not; fewer or more than 20 codes leave the
/// record "unavailable".
void apply_control_modes(base::json::Object& record, const std::vector<std::uint8_t>& codes);

/// The task: ends with success on stop or when the notification channel closes.
asio::awaitable<Result<void, RecorderError>> run_control_mode_timeline(
    ControlModeTimeline timeline, std::unique_ptr<Ticker> ticker);

}  // namespace ovix::recording
