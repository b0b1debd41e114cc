// The run loop's channel health: brief stalls, drops after 3 s in name order, recovery, the
// required channels found stopped, the Ctrl+C flush, and forgetting at the teleoperation's end.

#include "commands/record/channel_health.hpp"

#include <gtest/gtest.h>

namespace ovix::cli::record {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<ChannelEvent>;
constexpr auto kDropped = ChannelEventStatus::Dropped;
constexpr auto kInterrupted = ChannelEventStatus::Interrupted;
constexpr auto kRecovered = ChannelEventStatus::Recovered;

const ChannelHealthTracker::Instant t0{};

TEST(ChannelHealth, BriefStallsDropsAndRecoveries) {
  ChannelHealthTracker health({"/H/joint_states"});
  // First seen delivering: nothing; stalled twice in a row keeps the first time.
  EXPECT_EQ(health.update({{"/G/emf_poses", false}}, t0), Events{});
  EXPECT_EQ(health.update({{"/G/emf_poses", true}, {"/H/joint_states", true}}, t0), Events{});
  EXPECT_EQ(health.update({{"/G/emf_poses", true}}, t0 + 1s), Events{});
  // 2.9 s: not yet a drop; delivering again is a brief interruption, not reported.
  EXPECT_EQ(health.tick(t0 + 2900ms), Events{});
  EXPECT_EQ(health.update({{"/G/emf_poses", false}}, t0 + 2900ms),
            (Events{{kInterrupted, "/G/emf_poses"}}));
  EXPECT_FALSE(health.interrupted());
  // 3 s: the required channel is dropped and found stopped; its return recovers it.
  EXPECT_EQ(health.tick(t0 + 3s), (Events{{kDropped, "/H/joint_states"}}));
  EXPECT_TRUE(health.interrupted());
  EXPECT_EQ(health.required_stopped(), std::vector<std::string>{"/H/joint_states"});
  EXPECT_EQ(health.tick(t0 + 10s), Events{});  // reported once
  EXPECT_EQ(health.update({{"/H/joint_states", false}}, t0 + 11s),
            (Events{{kRecovered, "/H/joint_states"}}));
  EXPECT_TRUE(health.interrupted());  // stays set
  EXPECT_TRUE(health.listed("/G/emf_poses"));
  EXPECT_FALSE(health.listed("/G/hand_skeleton"));
}

TEST(ChannelHealth, TheTickDropsInNameOrderAndSkipsLaterStalls) {
  ChannelHealthTracker health({"/b"});
  health.update({{"/c", true}, {"/a", true}, {"/b", true}}, t0);
  health.update({{"/d", true}}, t0 + 5s);  // stalled after the tick's time
  const Events dropped = health.tick(t0 + 4s);
  EXPECT_EQ(dropped, (Events{{kDropped, "/a"}, {kDropped, "/b"}, {kDropped, "/c"}}));
  EXPECT_EQ(health.required_among(dropped), std::vector<std::string>{"/b"});
  EXPECT_EQ(health.tick(t0 + 7s), (Events{}));  // "/d" stalled 2 s by then
  EXPECT_EQ(health.tick(t0 + 8s), (Events{{kDropped, "/d"}}));
}

TEST(ChannelHealth, CtrlCFlushesAndTheTeleoperationsEndForgets) {
  ChannelHealthTracker flushed({"/r"});
  EXPECT_EQ(flushed.flush(), Events{});  // nothing stalled: nothing reported
  EXPECT_FALSE(flushed.interrupted());
  flushed.update({{"/r", true}, {"/o", true}}, t0);
  EXPECT_EQ(flushed.flush(), (Events{{kDropped, "/o"}, {kDropped, "/r"}}));  // after 0 s
  EXPECT_TRUE(flushed.interrupted());
  EXPECT_TRUE(flushed.required_stopped().empty());  // a stop by the user, not a failure

  ChannelHealthTracker forgotten({"/r"});
  forgotten.update({{"/r", true}}, t0);
  forgotten.forget_unreported();
  EXPECT_EQ(forgotten.tick(t0 + 10s), Events{});
  EXPECT_EQ(forgotten.flush(), Events{});
  EXPECT_EQ(forgotten.update({{"/r", false}}, t0 + 11s), Events{});
  EXPECT_FALSE(forgotten.interrupted());
}

// The last look before the finalisation lists channels but reports nothing.
TEST(ChannelHealth, ASilentUpdateListsWithoutEvents) {
  ChannelHealthTracker health({});
  health.update({{"/x", true}}, t0);
  health.update_silently({{"/x", false}, {"/late", false}}, t0 + 1s);
  EXPECT_TRUE(health.listed("/late"));
  EXPECT_EQ(health.tick(t0 + 10s), Events{});  // "/x" delivered again
  EXPECT_FALSE(health.interrupted());
}

}  // namespace
}  // namespace ovix::cli::record
