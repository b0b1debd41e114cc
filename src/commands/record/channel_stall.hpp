#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::cli {

/// What the channel watch of a running recording reports about one channel.
enum class ChannelEventStatus : unsigned char { Recovered, Interrupted, Dropped };

/// "recovered", "interrupted" or "dropped".
std::string_view to_string(ChannelEventStatus status) noexcept;

struct ChannelEvent {
  ChannelEventStatus status;
  std::string channel;
  friend bool operator==(const ChannelEvent&, const ChannelEvent&) = default;
};

/// The recording's channel-stall state. The watch's periodic tick moves channels that stayed
/// pending long enough into `reported_dropped` when it reports them.
struct ChannelStallTracker {
  using Instant = std::chrono::steady_clock::time_point;
  std::set<std::string, std::less<>> seen;
  std::map<std::string, bool, std::less<>> last_no_data;
  std::map<std::string, Instant, std::less<>> pending;  ///< flag raised at this instant
  std::set<std::string, std::less<>> reported_dropped;
};

/// One step of the tracker for `channel` with its no-data flag: nothing when the flag did not
/// change; a raised flag makes the channel pending; a lowered one yields "interrupted" for a
/// pending channel, "recovered" for one reported dropped, else nothing.
std::optional<ChannelEvent> track_channel_stall(ChannelStallTracker& tracker,
                                                std::string_view channel, bool no_data,
                                                ChannelStallTracker::Instant now);

/// One entry of the watch's channel list.
struct ChannelEntry {
  std::string name;
  bool no_data = false;  ///< the channel currently delivers no data
};

/// The watch step of one channel entry, at the instant `now` taken once for the whole scan.
std::optional<ChannelEvent> channel_stall_event(ChannelStallTracker& tracker,
                                                ChannelStallTracker::Instant now,
                                                const ChannelEntry& channel);

/// The events of one scan over `channels`, in list order.
std::vector<ChannelEvent> channel_stall_events(ChannelStallTracker& tracker,
                                               ChannelStallTracker::Instant now,
                                               const std::vector<ChannelEntry>& channels);

}  // namespace ovix::cli
