/*
 * Drives the stall step with made-up instants and checks both the returned events and the
 * tracker's own sets and maps. The first test takes a new channel name for each case on one
 * tracker; the second feeds whole lists to the scan. No periodic tick runs here, so the tests move
 * a channel from pending to reported by hand before they lower its flag.
 */
#include "commands/record/channel_stall.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Events = std::vector<ChannelEvent>;

TEST(ChannelStall, FlagsRaisedAndLowered) {
  ChannelStallTracker tracker;
  const SteadyClock::time_point t0{};
  const SteadyClock::time_point t1 = t0 + std::chrono::seconds(1);

  // Raised: pending, no event. Lowered before it was reported: interrupted.
  EXPECT_EQ(channel_stall_event(tracker, t0, {"glove", true}), std::nullopt);
  EXPECT_EQ(tracker.pending.at("glove"), t0);
  EXPECT_EQ(channel_stall_event(tracker, t1, {"glove", false}),
            (ChannelEvent{ChannelEventStatus::Interrupted, "glove"}));
  EXPECT_TRUE(tracker.pending.empty());

  // Lowered after the watch reported it dropped: recovered, once.
  EXPECT_EQ(channel_stall_event(tracker, t0, {"hand", true}), std::nullopt);
  tracker.pending.erase("hand");
  tracker.reported_dropped.insert("hand");
  EXPECT_EQ(channel_stall_event(tracker, t1, {"hand", false}),
            (ChannelEvent{ChannelEventStatus::Recovered, "hand"}));
  EXPECT_TRUE(tracker.reported_dropped.empty());

  // The same flag twice: nothing the second time.
  EXPECT_EQ(channel_stall_event(tracker, t0, {"cam", true}), std::nullopt);
  EXPECT_EQ(channel_stall_event(tracker, t1, {"cam", true}), std::nullopt);
  // Still t0 although the flag was raised again at t1: a repeat must not restart the stall's time.
  EXPECT_EQ(tracker.pending.at("cam"), t0);
  EXPECT_EQ(channel_stall_event(tracker, t1, {"idle", false}), std::nullopt);
  // "idle" never raised its flag and caused no event, yet it counts as seen.
  EXPECT_EQ(tracker.seen, (std::set<std::string, std::less<>>{"cam", "glove", "hand", "idle"}));
  EXPECT_EQ(to_string(ChannelEventStatus::Recovered), "recovered");
  EXPECT_EQ(to_string(ChannelEventStatus::Dropped), "dropped");
}

TEST(ChannelStall, ScanCollectsEventsInListOrder) {
  ChannelStallTracker tracker;
  const SteadyClock::time_point now{};
  channel_stall_events(tracker, now, {{"b", true}, {"a", true}, {"c", true}});
  tracker.pending.erase("c");
  tracker.reported_dropped.insert("c");
  // "b" stays raised and adds nothing; "c" comes before "a" because the list has it so, although
  // the tracker's containers are sorted by name.
  EXPECT_EQ(channel_stall_events(tracker, now, {{"c", false}, {"a", false}, {"b", true}}),
            (Events{{ChannelEventStatus::Recovered, "c"}, {ChannelEventStatus::Interrupted, "a"}}));
}

}  // namespace
}  // namespace ovix::cli
