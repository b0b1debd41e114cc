#pragma once

// The run loop's view of its channels' health: which channels the recorder's quality snapshots
// ever listed, which stalled and for how long, which were reported dropped, and which required
// channels were found stopped. Built on the channel-stall step (commands/channel_stall.hpp).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/record/channel_stall.hpp"

namespace ovix::cli::record {

/// A channel stalled this long is reported dropped by the tick (whole seconds above 2).
inline constexpr std::chrono::seconds kDropAfter{3};

class ChannelHealthTracker {
 public:
  using Instant = ChannelStallTracker::Instant;

  /// `required`: the MCAP topics the run needs.
  explicit ChannelHealthTracker(std::vector<std::string> required);

  /// One snapshot's entries (channel name, stalled) at `now`: each name becomes listed; a
  /// channel that delivers again gives "interrupted" when it was not reported yet, "recovered"
  /// when it had been reported dropped. Events in entry order.
  std::vector<ChannelEvent> update(const std::vector<ChannelEntry>& entries, Instant now);
  /// The same with the events discarded (the last look before the finalisation).
  void update_silently(const std::vector<ChannelEntry>& entries, Instant now);
  /// Reports dropped every unreported channel stalled since `kDropAfter` or longer before
  /// `now` (a stall time after `now` is skipped), in name order; the required ones among them
  /// are found stopped. Sets `interrupted` when any is reported.
  std::vector<ChannelEvent> tick(Instant now);
  /// Ctrl+C: every unreported stalled channel is reported dropped now, in name order.
  std::vector<ChannelEvent> flush();
  /// Teleoperation ended: the unreported stalls are forgotten (never reported).
  void forget_unreported();

  /// The required channels among `events`' "dropped" ones, in event order.
  std::vector<std::string> required_among(const std::vector<ChannelEvent>& events) const;
  /// Whether the snapshots ever listed `channel`.
  bool listed(std::string_view channel) const;
  /// Set once any channel was reported dropped.
  bool interrupted() const { return interrupted_; }
  /// The required channels a tick found stopped, in the order found.
  const std::vector<std::string>& required_stopped() const { return required_stopped_; }

 private:
  std::vector<ChannelEvent> declare_dropped(std::vector<std::string> names);

  ChannelStallTracker stall_;
  std::set<std::string, std::less<>> required_;
  std::vector<std::string> required_stopped_;
  bool interrupted_ = false;
};

}  // namespace ovix::cli::record
