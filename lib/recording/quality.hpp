#pragma once

// The recording's quality figures: one frame tracker per channel (rate, gaps counted as drops,
// jitter), the sync window across the synchronised channels, the stall watch, and the alert
// engine with its three rules. All belong to the encoder task. Times are nanoseconds since
// 1970 (frame times are the frames' MCAP log times); every difference is 0 where it would be
// negative. Log targets `ovix_recording::sync` and `ovix_recording::alert`.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/channel/broadcast.hpp"

namespace ovix::recording {

/// `a - b`, or 0 when `b` is later.
constexpr std::uint64_t elapsed_ns(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

/// Window of the trackers the encoder keeps (5 s).
inline constexpr std::uint64_t kTrackerWindowNs = 5'000'000'000;

struct ChannelFrameTracker {
  /// The first frame's time + 1 s; gaps before it are never drops.
  std::optional<std::uint64_t> warmup_until;
  /// Times of the frames of the last window, oldest first.
  std::deque<std::uint64_t> frame_times;
  /// 1,000,000 / the expected rate in Hz; 0: no expected rate (no drops counted).
  std::uint64_t expected_interval_us = 0;
  std::uint64_t window_ns = kTrackerWindowNs;
  std::uint64_t drops = 0;
  std::uint64_t frames = 0;
};

/// A tracker for a channel expected at `rate_hz` (0: none).
ChannelFrameTracker new_channel_tracker(std::uint32_t rate_hz,
                                        std::uint64_t window_ns = kTrackerWindowNs);
/// Records a frame at `t`; true when the gap before it counted as a drop (more than 1.5
/// expected intervals, after the warm-up second).
bool tracker_record_frame(ChannelFrameTracker& tracker, std::uint64_t t);
std::optional<std::uint64_t> tracker_last_frame_time(const ChannelFrameTracker& tracker);
/// Frames per second over the window; 0.0 with fewer than two frames, during warm-up or over
/// an empty time span.
double tracker_rate_hz(const ChannelFrameTracker& tracker);
/// Population standard deviation of the window's intervals, in µs; 0.0 with fewer than two
/// frames.
double tracker_jitter_us(const ChannelFrameTracker& tracker);

/// The gaps between consecutive times of `window` (oldest first), each later minus earlier
/// (0 if negative) divided by 1000.0: microseconds.
std::vector<double> interval_list(const std::deque<std::uint64_t>& window);
/// `initial` plus the sum of (value - mean)^2 over `values`.
double squared_deviation_sum(std::span<const double> values, double mean, double initial = 0.0);

/// A pending sample of the sync window.
struct SyncSample {
  std::uint64_t time = 0;
  std::string payload;  ///< opaque; the encoder leaves it empty
};

/// A closed sync set: slot i holds the sample of index i, or nothing.
struct ClosedSyncSet {
  std::vector<std::optional<SyncSample>> slots;
  std::uint64_t spread_ns = 0;  ///< newest sample time minus oldest
  /// Slots that hold a sample.
  std::size_t present() const;
};

/// An incomplete set whose oldest sample is older than this (200 ms) is closed.
inline constexpr std::uint64_t kSyncTimeoutNs = 200'000'000;

struct SyncWindow {
  using Samples = std::map<std::uint16_t, SyncSample>;
  Samples samples;
  std::size_t num_channels = 0;
  std::uint64_t timeout_ns = kSyncTimeoutNs;
  /// The entries of closed sets, kept for the samples of the next ones: a window that closes a
  /// set every few frames allocates no entry per frame.
  std::vector<Samples::node_type> spare;
};

/// Stores the sample of `index` (replacing a pending one); the closed set when it completed
/// one. An index not below `num_channels` is logged ("sync window received out-of-range
/// channel id channel_id={} num_channels={}") and dropped.
std::optional<ClosedSyncSet> sync_window_insert(SyncWindow& window, std::uint16_t index,
                                                std::uint64_t t, std::string payload = {});
/// The closed, incomplete set when the oldest pending sample is more than the timeout older
/// than `now`.
std::optional<ClosedSyncSet> sync_window_check_timeout(SyncWindow& window, std::uint64_t now);

/// What the stall watch is configured with; the recording's: 48 frame periods, at least
/// 300 ms, at most 5 s.
struct StallConfig {
  double factor = 48.0;
  std::uint64_t min_timeout_ms = 300;
  std::uint64_t max_timeout_ms = 5000;
};

/// ceil(1000 / rate × factor) ms (saturating), clamped to the configuration's bounds; the
/// maximum for a rate that is not above 0.
std::uint64_t stall_timeout_ms(const StallConfig& config, double rate_hz);

/// Notices channels that stop delivering and their return.
class StallWatch {
 public:
  StallWatch() = default;
  explicit StallWatch(StallConfig config) : config_(config) {}

  /// A new state for `channel_id` (normal, not seen), replacing any it had.
  void register_channel(std::uint16_t channel_id);
  /// A frame of `channel_id` at `now`: true when its state changed (its first frame, or the
  /// end of a stall, whose length becomes its last stall duration).
  bool on_frame(std::uint16_t channel_id, std::uint64_t now);
  /// Marks every seen, normal channel stalled whose last frame in `trackers` is more than its
  /// timeout before `now` (the rate: expected, else measured); true when any became stalled.
  bool scan(std::uint64_t now, const std::map<std::uint16_t, ChannelFrameTracker>& trackers);
  bool is_stalled(std::uint16_t channel_id) const;
  std::optional<std::uint64_t> last_stall_ms(std::uint16_t channel_id) const;

 private:
  struct State {
    std::uint32_t condition = 0;  ///< 0 normal, 1 stalled
    std::uint64_t stall_start = 0;
    std::optional<std::uint64_t> last_stall_ms;
    bool stalled = false;
    bool seen = false;
  };
  StallConfig config_;
  std::map<std::uint16_t, State> channels_;
};

/// Per channel in a quality snapshot.
struct ChannelQuality {
  std::optional<std::uint64_t> ms_since_last_frame;
  std::optional<std::uint64_t> last_stall_ms;
  std::string name;  ///< the channel's MCAP topic
  double rate_hz = 0;
  double drop_ratio = 0;
  double jitter_us = 0;
  std::uint16_t channel_id = 0;
  bool stalled = false;
};

struct QualitySnapshot {
  std::vector<ChannelQuality> channels;
  double frame_drop_rate = 0;  ///< mean over the trackers of drops / frames
  double frame_jitter_us = 0;  ///< largest tracker jitter
  double sync_offset_ms = 0;   ///< the last closed set's spread
  double sync_ratio = 1.0;     ///< complete sets / sets (1.0 before the first)
  std::uint64_t timestamp_ns = 0;
};

struct RecordingAlert {
  std::string metric;
  std::string message;
  double value = 0;
  double threshold = 0;
};

/// Alerts the broadcast keeps for a slow receiver.
inline constexpr std::size_t kAlertCapacity = 64;

struct AlertRule {
  bool in_breach = false;
  std::uint64_t breach_since = 0;
  std::optional<std::uint64_t> last_fired;
  std::string metric;
  double threshold = 0;
  std::uint64_t sustain_ns = 1'000'000'000;
  std::uint64_t cooldown_ns = 30'000'000'000;
};

struct AlertEngine {
  std::vector<AlertRule> rules;  ///< frame_drop_rate 0.05, sync_offset_ms 10, frame_jitter_us 5000
  base::channel::BroadcastSender<RecordingAlert> sender;
  std::uint32_t alerts_fired = 0;
};

/// The engine with its three rules and the broadcast's first receiver.
std::pair<AlertEngine, base::channel::BroadcastReceiver<RecordingAlert>> new_alert_engine();
/// Applies one snapshot at its `timestamp_ns`: a rule fires once its metric has stayed above
/// its threshold for its sustain time, then not again within its cool-down ("{} = {:.4}
/// exceeded threshold {:.4}"); an alert nobody receives is logged ("Failed to send recording
/// alert: no active receivers (channel closed) metric={}") and still counts as fired.
void evaluate_alerts(AlertEngine& engine, const QualitySnapshot& snapshot);

}  // namespace ovix::recording
