/*
 * Feeds hand-made poses and tactile frames into `CollectionBuffers` and checks which samples are
 * kept, which counter each refused frame raises and how often a warning is logged. A tactile frame
 * is paired with the latest pose, so the tests deliver the pose first unless its absence is the
 * case under test.
 */
#include "sdk/device/glove/tactile_collect.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/log_capture.hpp"

namespace ovix::sdk::glove {
namespace {

// The default 744 is the 24 x 31 grid; sample 0 is negative to exercise the NaN replacement.
core::TactileFrame tactile_at(std::uint64_t us, std::size_t n = 744) {
  core::TactileFrame f;
  f.header.timestamp_us = us;
  f.data.assign(n, 1.5f);
  f.data[0] = -2.0f;
  return f;
}

// The fifth angle of each finger, 9.0, is a marker: five fingers with four kept angles give the 20
// values expected per pose.
core::HandJointAngles pose_at(std::uint64_t us, double angle = 0.25) {
  core::HandJointAngles a;
  a.header.timestamp_us = us;
  for (int f = 0; f < 5; ++f) a.fingers.push_back({{angle, angle, angle, angle, 9.0}, 1.0});
  return a;
}

TEST(TactileCollect, RepeatedAndReversedTimesAreDroppedWithOneWarning) {
  test::LogCapture logs;
  CollectionBuffers b;
  // The first 100 is kept at time 0; the second 100 and the 90 are dropped, yet all three count as
  // received.
  for (std::uint64_t t : {100u, 100u, 90u}) {
    collect_pose(b, pose_at(t));
    collect_tactile_frame(b, tactile_at(t));
  }
  EXPECT_EQ(b.times, std::vector<double>{0.0});
  ASSERT_EQ(b.poses.size(), 20u);
  EXPECT_EQ(b.poses[3], 0.25);
  ASSERT_EQ(b.pressures.size(), 744u);
  EXPECT_TRUE(std::isnan(b.pressures[0])) << "a negative pressure is kept as NaN";
  EXPECT_EQ(b.pressures[1], 1.5f);
  EXPECT_EQ(logs.count("collect: dropping non-monotonic tactile timestamp 100 <= 100 (duplicate or reversed); further "
                       "such drops silenced"),
            1u);
  EXPECT_EQ(logs.count("collect: first tactile frame received"), 1u);
  EXPECT_EQ(b.tactile_received.load(), 3u);
}

TEST(TactileCollect, PairingWindowLengthAndMissingPose) {
  test::LogCapture logs;
  CollectionBuffers b;
  collect_tactile_frame(b, tactile_at(1'000'000));
  EXPECT_EQ(b.without_pose, 1u);
  collect_pose(b, pose_at(1'000'000));
  collect_tactile_frame(b, tactile_at(1'050'000));
  EXPECT_EQ(b.times.size(), 1u) << "50,000 us after the pose: accepted";
  collect_tactile_frame(b, tactile_at(1'050'001));
  EXPECT_EQ(b.out_of_sync, 1u) << "50,001 us: out of sync";
  collect_tactile_frame(b, tactile_at(1'040'000, 768));
  collect_tactile_frame(b, tactile_at(1'040'001, 768));
  EXPECT_EQ(b.rejected_length, 2u);
  EXPECT_EQ(logs.count("collect: tactile frame len 768 != expected 744 (24x31) — incompatible device/recording (legacy "
                       "768?); rejecting all such frames"),
            1u);
  // Its angles differ from the earlier pose too, but the check is on the timestamp.
  core::HandJointAngles four = pose_at(2'000'000, 0.5);
  four.fingers.pop_back();
  collect_pose(b, four);  // fewer than five fingers: the slot keeps the earlier posture
  EXPECT_EQ(b.latest_pose.timestamp_us, 1'000'000u);
  collect_stream_failed(b, true, "closed");
  EXPECT_TRUE(b.failed);
  // All five tactile frames delivered above count, including the unpaired, late and wrongly sized
  // ones.
  EXPECT_EQ(b.error, "tactile stream ended after 5 frame(s): closed");
  EXPECT_TRUE(logs.has("collect: tactile stream ended after 5 frame(s): closed"));
}

}  // namespace
}  // namespace ovix::sdk::glove
