/*
 * Turns frame times into quality figures and acts on them. Trackers keep a sliding window of
 * times, from which rate, jitter and drops are derived; the stall watch reads the same trackers to
 * find silent channels. The sync window collects one sample per channel and hands out a closed set
 * when it is complete or too old. The alert engine works on finished snapshots and keeps its state
 * in its rules. No function here reads a clock: times come in as arguments or in the snapshot, and
 * nothing here takes a lock.
 */
#include "recording/quality.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log/log.hpp"

namespace ovix::recording {
namespace {

constexpr std::string_view kSyncTarget = "ovix_recording::sync";
constexpr std::string_view kAlertTarget = "ovix_recording::alert";

// Empties the window into a closed set, complete or not, and recycles the map nodes. Samples at
// 100 and 130 ns give a spread of 30.
ClosedSyncSet close_set(SyncWindow& window) {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t newest = 0;
  for (const auto& [index, sample] : window.samples) {
    oldest = std::min(oldest, sample.time);
    newest = std::max(newest, sample.time);
  }
  ClosedSyncSet set;
  // Without the empty case the starting values would be subtracted from each other and wrap around
  // to 1.
  set.spread_ns = window.samples.empty() ? 0 : newest - oldest;
  set.slots.resize(window.num_channels);
  while (!window.samples.empty()) {
    // Extracting unlinks the node without freeing it, so its payload can move to the slot and the
    // node itself can serve a later sample.
    auto entry = window.samples.extract(window.samples.begin());
    // The index was checked on insertion, but this check still prevents a write past the slots if
    // the channel count was lowered since.
    if (entry.key() < window.num_channels) set.slots[entry.key()] = std::move(entry.mapped());
    // A set never needs more nodes than there are channels; surplus ones are freed when the handle
    // goes out of scope.
    if (window.spare.size() < window.num_channels) window.spare.push_back(std::move(entry));
  }
  return set;
}

double metric_value(const QualitySnapshot& snapshot, const std::string& metric) {
  if (metric == "frame_drop_rate") return snapshot.frame_drop_rate;
  if (metric == "sync_offset_ms") return snapshot.sync_offset_ms;
  // Any other name falls through to the jitter, so a rule on a new metric needs its own branch
  // above.
  return snapshot.frame_jitter_us;
}

}  // namespace

ChannelFrameTracker new_channel_tracker(std::uint32_t rate_hz, std::uint64_t window_ns) {
  ChannelFrameTracker tracker;
  // Whole microseconds, rounded down: 30 Hz gives 33333. A rate above 1,000,000 Hz gives 0, which
  // also turns drop counting off.
  tracker.expected_interval_us = rate_hz == 0 ? 0 : 1'000'000 / rate_hz;
  tracker.window_ns = window_ns;
  return tracker;
}

bool tracker_record_frame(ChannelFrameTracker& tracker, std::uint64_t t) {
  if (!tracker.warmup_until) tracker.warmup_until = t + 1'000'000'000;
  ++tracker.frames;
  // Eviction comes before the gap is measured. After a silence longer than the window no earlier
  // frame is left, so that gap is not counted as a drop.
  while (!tracker.frame_times.empty() &&
         elapsed_ns(t, tracker.frame_times.front()) > tracker.window_ns) {
    tracker.frame_times.pop_front();
  }
  bool drop = false;
  if (!tracker.frame_times.empty() && tracker.expected_interval_us != 0) {
    const std::uint64_t gap_us = elapsed_ns(t, tracker.frame_times.back()) / 1000;
    // Tests for 1.5 intervals in integers: at 1000 Hz the limit is 3000 >> 1 = 1500 µs, so 1500
    // passes and 1501 is a drop. One long gap counts once, however many frames it spans.
    if (gap_us > (tracker.expected_interval_us * 3) >> 1 && t > *tracker.warmup_until) {
      ++tracker.drops;
      drop = true;
    }
  }
  tracker.frame_times.push_back(t);
  return drop;
}

std::optional<std::uint64_t> tracker_last_frame_time(const ChannelFrameTracker& tracker) {
  if (tracker.frame_times.empty()) return std::nullopt;
  return tracker.frame_times.back();
}

double tracker_rate_hz(const ChannelFrameTracker& tracker) {
  const auto& times = tracker.frame_times;
  if (times.size() < 2 || (tracker.warmup_until && times.back() < *tracker.warmup_until))
    return 0.0;
  // Converting before subtracting lets a last time earlier than the first give a negative span,
  // caught below, instead of a huge unsigned one.
  const double span_s =
      (static_cast<double>(times.back()) - static_cast<double>(times.front())) / 1e9;
  if (!(span_s > 0)) return 0.0;
  // Counts intervals, not frames: 501 frames over 5 s are 500 / 5 = 100 Hz.
  return static_cast<double>(times.size() - 1) / span_s;
}

std::vector<double> interval_list(const std::deque<std::uint64_t>& window) {
  std::vector<double> out;
  if (window.size() < 2) return out;
  out.reserve(window.size() - 1);
  for (std::size_t i = 1; i < window.size(); ++i) {
    out.push_back(static_cast<double>(elapsed_ns(window[i], window[i - 1])) / 1000.0);
  }
  return out;
}

double squared_deviation_sum(std::span<const double> values, double mean, double initial) {
  double sum = initial;
  for (double v : values) sum += (v - mean) * (v - mean);
  return sum;
}

double tracker_jitter_us(const ChannelFrameTracker& tracker) {
  if (tracker.frame_times.size() < 2) return 0.0;
  const std::vector<double> intervals = interval_list(tracker.frame_times);
  double sum = 0;
  for (double v : intervals) sum += v;
  const double n = static_cast<double>(intervals.size());
  const double mean = sum / n;
  // Intervals of 900 and 1100 µs have mean 1000 and squared deviations summing to 20000, so the
  // jitter is sqrt(20000 / 2) = 100 µs.
  return std::sqrt(squared_deviation_sum(intervals, mean) / n);
}

std::size_t ClosedSyncSet::present() const {
  return static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
}

std::optional<ClosedSyncSet> sync_window_insert(SyncWindow& window, std::uint16_t index,
                                                std::uint64_t t, std::string payload) {
  if (index >= window.num_channels) {
    OVIX_LOG_WARN(kSyncTarget,
                  "sync window received out-of-range channel id channel_id={} num_channels={}",
                  index, window.num_channels);
    return std::nullopt;
  }
  // Replacing keeps the number of entries, so a fast channel cannot complete a set by itself. It
  // also renews that sample's time, which can postpone the timeout.
  if (auto pending = window.samples.find(index); pending != window.samples.end()) {
    pending->second = SyncSample{t, std::move(payload)};
  } else if (!window.spare.empty()) {
    auto entry = std::move(window.spare.back());
    window.spare.pop_back();
    // A key may be changed only while its node is outside the map. The lookup above found no such
    // index, so the insertion below cannot collide.
    entry.key() = index;
    entry.mapped() = SyncSample{t, std::move(payload)};
    window.samples.insert(std::move(entry));
  } else {
    window.samples.emplace(index, SyncSample{t, std::move(payload)});
  }
  // Keys are distinct and below the channel count, so reaching that count means every channel has
  // a sample.
  if (window.samples.size() < window.num_channels) return std::nullopt;
  return close_set(window);
}

std::optional<ClosedSyncSet> sync_window_check_timeout(SyncWindow& window, std::uint64_t now) {
  if (window.samples.empty()) return std::nullopt;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  // The map is ordered by index, not time, so the oldest sample has to be searched for.
  for (const auto& [index, sample] : window.samples) oldest = std::min(oldest, sample.time);
  if (elapsed_ns(now, oldest) <= window.timeout_ns) return std::nullopt;
  return close_set(window);
}

std::uint64_t stall_timeout_ms(const StallConfig& config, double rate_hz) {
  // Written as a negation so that a NaN rate also takes the maximum.
  if (!(rate_hz > 0)) return config.max_timeout_ms;
  // With the default configuration 100 Hz gives 10 ms × 48 = 480 ms, 1000 Hz gives 48 and is
  // raised to 300, and 5 Hz gives 9600 and is cut to 5000.
  const double t = std::ceil(1000.0 / rate_hz * config.factor);
  std::uint64_t ms = 0;
  // The literal rounds to 2^64 as a double. Converting a value that large to 64 bits is undefined,
  // so it saturates first.
  if (t >= 18446744073709551615.0) {
    ms = std::numeric_limits<std::uint64_t>::max();
  } else if (t > 0) {
    ms = static_cast<std::uint64_t>(t);
  }
  return std::clamp(ms, config.min_timeout_ms, config.max_timeout_ms);
}

void StallWatch::register_channel(std::uint16_t channel_id) { channels_[channel_id] = State{}; }

bool StallWatch::on_frame(std::uint16_t channel_id, std::uint64_t now) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) return false;
  State& s = it->second;
  if (!s.seen) {
    s.seen = true;
    return true;
  }
  // A frame stamped no later than the moment the stall was declared does not end it.
  if (!s.stalled || s.condition != 1 || now <= s.stall_start) return false;
  // Measured from the scan that declared the stall, not from the last frame: declared at 10 s,
  // ended at 10.75 s, gives 750 ms.
  s.last_stall_ms = (now - s.stall_start) / 1'000'000;
  s.stalled = false;
  s.condition = 0;
  return true;
}

bool StallWatch::scan(std::uint64_t now,
                      const std::map<std::uint16_t, ChannelFrameTracker>& trackers) {
  if (trackers.empty()) return false;
  bool found = false;
  for (auto& [id, s] : channels_) {
    // A channel that has not delivered yet is not a stall, and one already stalled keeps its
    // original start.
    if (!s.seen || s.stalled) continue;
    const auto tracker = trackers.find(id);
    if (tracker == trackers.end()) continue;
    const auto last = tracker_last_frame_time(tracker->second);
    if (!last) continue;
    const std::uint64_t period = tracker->second.expected_interval_us;
    double rate = period != 0 ? 1'000'000.0 / static_cast<double>(period) : 0.0;
    // Without an expected rate the measured one is used; during warm-up that is 0, which selects
    // the maximum timeout.
    if (!(rate > 0)) rate = tracker_rate_hz(tracker->second);
    const std::uint64_t timeout = stall_timeout_ms(config_, rate);
    const std::uint64_t elapsed_ms = elapsed_ns(now, *last) / 1'000'000;
    // Elapsed time is in whole milliseconds, so with a 480 ms timeout the stall begins at 481.
    if (elapsed_ms > timeout) {
      s.stalled = true;
      s.condition = 1;
      s.stall_start = now;
      found = true;
    }
  }
  return found;
}

bool StallWatch::is_stalled(std::uint16_t channel_id) const {
  const auto it = channels_.find(channel_id);
  return it != channels_.end() && it->second.stalled;
}

std::optional<std::uint64_t> StallWatch::last_stall_ms(std::uint16_t channel_id) const {
  const auto it = channels_.find(channel_id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.last_stall_ms;
}

std::pair<AlertEngine, base::channel::BroadcastReceiver<RecordingAlert>> new_alert_engine() {
  auto [sender, receiver] = base::channel::make_broadcast<RecordingAlert>(kAlertCapacity);
  AlertEngine engine{{}, std::move(sender), 0};
  for (auto [metric, threshold] :
       {std::pair{"frame_drop_rate", 0.05}, std::pair{"sync_offset_ms", 10.0},
        std::pair{"frame_jitter_us", 5000.0}}) {
    AlertRule rule;
    rule.metric = metric;
    rule.threshold = threshold;
    engine.rules.push_back(std::move(rule));
  }
  return {std::move(engine), std::move(receiver)};
}

void evaluate_alerts(AlertEngine& engine, const QualitySnapshot& snapshot) {
  const std::uint64_t now = snapshot.timestamp_ns;
  for (AlertRule& rule : engine.rules) {
    const double value = metric_value(snapshot, rule.metric);
    // Falling to the threshold ends the breach and restarts the sustain time, but last_fired
    // stays, so the cool-down carries over into the next breach.
    if (!(value > rule.threshold)) {
      rule.in_breach = false;
      continue;
    }
    if (!rule.in_breach) {
      rule.in_breach = true;
      rule.breach_since = now;
      // The first snapshot in breach only starts the timer. With the default times, a breach from
      // 10 s on fires at 11 s at the earliest and again from 41 s.
      continue;
    }
    if (elapsed_ns(now, rule.breach_since) < rule.sustain_ns) continue;
    if (rule.last_fired && elapsed_ns(now, *rule.last_fired) < rule.cooldown_ns) continue;
    RecordingAlert alert{
        rule.metric,
        fmt::format("{} = {:.4f} exceeded threshold {:.4f}", rule.metric, value, rule.threshold),
        value, rule.threshold};
    ++engine.alerts_fired;
    if (!engine.sender.send(std::move(alert))) {
      OVIX_LOG_WARN(
          kAlertTarget,
          "Failed to send recording alert: no active receivers (channel closed) metric={}",
          rule.metric);
    }
    // Set even when the send failed, so an alert without receivers also starts the cool-down and
    // its warning is not repeated for every snapshot.
    rule.last_fired = now;
  }
}

}  // namespace ovix::recording
