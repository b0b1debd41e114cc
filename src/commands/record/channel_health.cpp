/*
 * Keeps the stall state between snapshots and decides when a stalled channel counts as dropped.
 * The updates pass each snapshot with stall_ to channel_stall_events; tick and flush select names
 * from the pending stalls and hand them to declare_dropped, which moves them to the reported set
 * and makes the events.
 */
#include "commands/record/channel_health.hpp"

#include <algorithm>

namespace ovix::cli::record {

ChannelHealthTracker::ChannelHealthTracker(std::vector<std::string> required)
    : required_(required.begin(), required.end()) {}

std::vector<ChannelEvent> ChannelHealthTracker::update(const std::vector<ChannelEntry>& entries,
                                                       Instant now) {
  return channel_stall_events(stall_, now, entries);
}

void ChannelHealthTracker::update_silently(const std::vector<ChannelEntry>& entries, Instant now) {
  (void)channel_stall_events(stall_, now, entries);
}

std::vector<ChannelEvent> ChannelHealthTracker::declare_dropped(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::vector<ChannelEvent> events;
  for (auto& name : names) {
    // A name that is no longer pending, or that appears twice in the list, gives no event, so one
    // stall is reported once.
    if (stall_.pending.erase(name) == 0) continue;
    // The insert copies the name and must come before the next line moves it away.
    stall_.reported_dropped.insert(name);
    events.push_back({ChannelEventStatus::Dropped, std::move(name)});
  }
  if (!events.empty()) interrupted_ = true;
  return events;
}

std::vector<ChannelEvent> ChannelHealthTracker::tick(Instant now) {
  // Names are gathered first because declare_dropped erases from pending, which must not happen
  // while this loop walks it.
  std::vector<std::string> stalled;
  for (const auto& [name, since] : stall_.pending) {
    if (since > now) continue;
    // Whole seconds above 2: 2.9 s is not yet a drop.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kDropAfter)
      stalled.push_back(name);
  }
  auto events = declare_dropped(std::move(stalled));
  // Only tick records stopped required channels; those reported by flush set interrupted_ but are
  // not added here.
  for (auto& name : required_among(events)) required_stopped_.push_back(std::move(name));
  return events;
}

std::vector<ChannelEvent> ChannelHealthTracker::flush() {
  std::vector<std::string> all;
  for (const auto& [name, since] : stall_.pending) all.push_back(name);
  return declare_dropped(std::move(all));
}

// Channels already reported dropped, the listed names and interrupted_ are kept.
void ChannelHealthTracker::forget_unreported() { stall_.pending.clear(); }

std::vector<std::string> ChannelHealthTracker::required_among(
    const std::vector<ChannelEvent>& events) const {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.status == ChannelEventStatus::Dropped && required_.contains(e.channel))
      out.push_back(e.channel);
  }
  return out;
}

bool ChannelHealthTracker::listed(std::string_view channel) const {
  return stall_.seen.contains(channel);
}

}  // namespace ovix::cli::record
