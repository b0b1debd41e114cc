#pragma once

// The encoder task, the only writer of a recording's file once it runs: it takes every frame
// from the `FrameBuffer`, writes it with a non-decreasing log time, keeps the quality figures
// (trackers, sync window, stall watch, alerts), publishes the status and quality watches, and
// obeys Pause, Resume and Stop. Its clock and its 100 ms ticker are seams: tests give their
// own. Log target `ovix_recording::encoder`.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "base/channel/queue.hpp"
#include "base/channel/watch.hpp"
#include "recording/frame_buffer.hpp"
#include "recording/mcap_writer.hpp"
#include "recording/quality.hpp"
#include "recording/ticker.hpp"

namespace ovix::recording {

/// Log target of the encoder.
inline constexpr std::string_view kEncoderTarget = "ovix_recording::encoder";

/// The encoder's clock: the wall clock (nanoseconds since 1970, 0 before it) for frame times
/// and quality figures, a monotonic clock for durations.
class RecorderClock {
 public:
  virtual ~RecorderClock() = default;
  virtual std::uint64_t wall_ns() = 0;
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
};
/// The system's clocks.
std::shared_ptr<RecorderClock> system_recorder_clock();

/// Period of the encoder's ticker.
inline constexpr std::chrono::milliseconds kEncoderTick{100};
/// While frames keep coming, the encoder takes what arrived over this long in one wake-up (a
/// command or a tick waits at most this long).
inline constexpr std::chrono::milliseconds kEncoderGather{20};

/// On the status watch.
struct RecordingStatus {
  std::uint64_t messages_written = 0;
  double elapsed_s = 0;  ///< since the encoder started
  bool paused = false;
  /// The first failed write ("MCAP write error: …"): the run is to stop; nothing was written
  /// after it.
  std::optional<std::string> write_failure;
};

/// The result of a successful stop.
struct RecordingSummary {
  WriterFinishStats stats;
  double duration_s = 0;
  std::uint64_t total_frames = 0;
  std::uint64_t total_drops = 0;
  double mean_drop_rate = 0;
  double mean_sync_offset_ms = 0;
  double max_sync_offset_ms = 0;
  double sync_ratio = 0;
  std::uint32_t alerts_fired = 0;
};

using StopReply = Result<RecordingSummary, RecorderError>;

struct EncoderCommand {
  enum class Kind : std::uint8_t { Pause, Resume, Stop };
  Kind kind = Kind::Stop;
  /// Stop's reply slot.
  std::optional<base::channel::OneshotSender<StopReply>> reply;
};

/// Capacity of the encoder's command queue.
inline constexpr std::size_t kEncoderCommandCapacity = 8;

/// Sync statistics of the closed sets.
struct SyncStatistics {
  std::uint64_t last_spread_ns = 0;
  unsigned __int128 total_spread_ns = 0;
  std::uint64_t max_spread_ns = 0;
  std::uint64_t sets = 0;
  std::uint64_t complete_sets = 0;  ///< every synchronised channel present
};

/// What the encoder works on (built by the recorder start).
struct EncoderState {
  EncoderWriter writer;
  FrameReceiver frames;
  base::channel::QueueReceiver<EncoderCommand> commands;
  base::channel::WatchSender<RecordingStatus> status;
  base::channel::WatchSender<QualitySnapshot> quality;
  AlertEngine alerts;
  RecordingShared shared;
  std::shared_ptr<RecorderClock> clock;
  std::unique_ptr<Ticker> ticker;
  /// Configured channels' expected rates (Hz) by channel id.
  std::map<std::uint16_t, std::uint32_t> rates;
  /// Channel topics by id, the names of the snapshot's entries.
  std::map<std::uint16_t, std::string> topics;
  /// Sync index by channel id: the configured channels in configuration order.
  std::map<std::uint16_t, std::uint16_t> sync_index;
  /// Channels written but neither tracked nor synchronised (the control-mode timelines).
  std::set<std::uint16_t> excluded;

  // Quality bookkeeping.
  std::map<std::uint16_t, ChannelFrameTracker> trackers;
  SyncWindow sync;
  SyncStatistics sync_stats;
  StallWatch stalls;
  std::chrono::steady_clock::time_point last_snapshot{};

  // The loop's own.
  std::uint64_t last_log_time = 0;
  bool paused = false;
  bool frames_closed = false;
  std::chrono::steady_clock::time_point started{};
  std::optional<std::string> write_failure;
};

/// The state for the given channels: `sync_channels` in configuration order (each one's
/// position is its sync index), `excluded` left out of tracking and sync; every channel of
/// `rates` is registered in the stall watch. The last snapshot instant is now.
EncoderState new_encoder_state(EncoderWriter writer, FrameReceiver frames,
                               base::channel::QueueReceiver<EncoderCommand> commands,
                               base::channel::WatchSender<RecordingStatus> status,
                               base::channel::WatchSender<QualitySnapshot> quality,
                               AlertEngine alerts, RecordingShared shared,
                               std::shared_ptr<RecorderClock> clock, std::unique_ptr<Ticker> ticker,
                               std::map<std::uint16_t, std::uint32_t> rates,
                               std::map<std::uint16_t, std::string> topics,
                               const std::vector<std::uint16_t>& sync_channels,
                               std::set<std::uint16_t> excluded);

/// The encoder task: ends after Stop (the reply carries the summary or `McapFinish`) or when
/// the command queue closes; the file is finished in both cases.
asio::awaitable<void> run_encoder(EncoderState state);

// The loop's steps, for the tests of the figures.

/// Writes one frame as the running loop does (dropped while paused or of an older epoch).
void encode_frame(EncoderState& state, RecordedFrame frame);
/// The 100 ms tick: stall check, then a snapshot and the status when a channel just stalled or
/// a second has passed since the last snapshot.
void quality_tick(EncoderState& state);
/// Builds, evaluates and publishes the quality snapshot (when a channel is tracked).
void publish_quality_snapshot(EncoderState& state);
void publish_status(EncoderState& state);
/// The summary at the stop, from the figures so far.
RecordingSummary summarize(const EncoderState& state);

}  // namespace ovix::recording
