/*
 * Turns repeated no-data flags into events by remembering the last flag of each channel and acting
 * only when it changes. A scan hands its entries one by one to the single-channel step, and they
 * all share one tracker and one instant. A raised flag only stores state here; events come from
 * lowered flags, and their kind depends on whether the channel still waits in the pending map or
 * has been moved to the reported set.
 */
#include "commands/record/channel_stall.hpp"

namespace ovix::cli {

std::string_view to_string(ChannelEventStatus status) noexcept {
  switch (status) {
    case ChannelEventStatus::Recovered:
      return "recovered";
    case ChannelEventStatus::Interrupted:
      return "interrupted";
    case ChannelEventStatus::Dropped:
      return "dropped";
  }
  // Reached only by a value outside the three enumerators.
  return "interrupted";
}

std::optional<ChannelEvent> track_channel_stall(ChannelStallTracker& tracker,
                                                std::string_view channel, bool no_data,
                                                ChannelStallTracker::Instant now) {
  tracker.seen.emplace(channel);
  auto last = tracker.last_no_data.find(channel);
  if (last == tracker.last_no_data.end()) {
    // A channel without an earlier flag: a raised flag makes it pending, a lowered one yields
    // nothing (it was neither pending nor reported), exactly as after an earlier lowered flag.
    last = tracker.last_no_data.emplace(std::string(channel), false).first;
  }
  // Flags true, true, false at 0 s, 1 s and 2 s act at 0 s and 2 s only, so the pending instant
  // stays 0 s and the stall is measured from its beginning.
  if (last->second == no_data) return std::nullopt;
  last->second = no_data;
  if (no_data) {
    tracker.pending.insert_or_assign(std::string(channel), now);
    return std::nullopt;
  }
  if (const auto p = tracker.pending.find(channel); p != tracker.pending.end()) {
    // Erased so that a stall that has ended does not go on ageing in the pending map.
    tracker.pending.erase(p);
    return ChannelEvent{ChannelEventStatus::Interrupted, std::string(channel)};
  }
  if (const auto d = tracker.reported_dropped.find(channel); d != tracker.reported_dropped.end()) {
    tracker.reported_dropped.erase(d);
    return ChannelEvent{ChannelEventStatus::Recovered, std::string(channel)};
  }
  return std::nullopt;
}

std::optional<ChannelEvent> channel_stall_event(ChannelStallTracker& tracker,
                                                ChannelStallTracker::Instant now,
                                                const ChannelEntry& channel) {
  return track_channel_stall(tracker, channel.name, channel.no_data, now);
}

std::vector<ChannelEvent> channel_stall_events(ChannelStallTracker& tracker,
                                               ChannelStallTracker::Instant now,
                                               const std::vector<ChannelEntry>& channels) {
  std::vector<ChannelEvent> events;
  for (const ChannelEntry& c : channels) {
    if (auto e = channel_stall_event(tracker, now, c)) events.push_back(std::move(*e));
  }
  return events;
}

}  // namespace ovix::cli
