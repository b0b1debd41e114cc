/*
 * Runs the skeleton and tip handlers against a fake hub and checks the snapshot store's choice of
 * the next snapshot on its own. A test publishes snapshots to the process-wide share, sends
 * triggers and compares the messages, log lines and lag counts that come out. Handlers work
 * asynchronously, so a trigger that yields no message is awaited through its log line or lag count
 * before the next snapshot is published. Every hub has its own serial, which keeps snapshots of
 * one test out of another.
 */
#include "sdk/device/glove/handlers/skeleton.hpp"

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "support/wait.hpp"

namespace ovix::sdk::glove {
namespace {

using namespace std::chrono_literals;
using algorithms::fk_snapshot_share;
using algorithms::FkSnapshot;
using algorithms::FkSnapshotShare;
using client::testing::LogCapture;
using testing::FakeGloveHub;

// Makes each part recognisable: link i lies at x = i, tip i at y = i, and the timestamp is 1000
// times the sequence number. The first finger's confidence is 1 and the others' 0.5, so a wrong
// finger index shows up at the border between links 4 and 5.
std::shared_ptr<const FkSnapshot> snapshot(std::uint32_t seq, std::size_t links, std::size_t tips) {
  auto s = std::make_shared<FkSnapshot>();
  s->seq = seq;
  s->timestamp_us = 1000ull * seq;
  s->finger_confidence = {1, 0.5, 0.5, 0.5, 0.5};
  for (std::size_t i = 0; i < links; ++i) {
    core::Pose pose;
    pose.position = {float(i), 0, 0};
    pose.orientation = {0, 0, 0, 1};
    s->links.emplace_back("link" + std::to_string(i), pose);
  }
  for (std::size_t i = 0; i < tips; ++i) {
    core::Pose pose;
    pose.position = {0, float(i), 0};
    s->tips.push_back(pose);
  }
  return s;
}

// The payload is arbitrary, since the handlers do not read it. A failed assertion here leaves only
// this helper; the calling test carries on.
void trigger(testing::RunningTopic& topic) { ASSERT_TRUE(topic.send_bytes({0})); }

TEST(HandSkeletonHandler, EmitsEachSnapshotOnceWithFingerConfidences) {
  FakeGloveHub hub("GLOVE-SKEL-1");
  LogCapture logs;
  auto topic = hub.start(hand_skeleton_handler(), testing::hand_side_params("right"));
  ASSERT_TRUE(topic);
  trigger(*topic);  // nothing published yet
  // Without this wait the first trigger might run after the snapshot below is published and emit
  // it, and the second trigger would then be the duplicate.
  ASSERT_TRUE(test::wait_until(
      [&] { return logs.has("hand_skeleton: FK snapshot not yet available, skipping frame"); }));

  // 23 links are two more than the root and the twenty finger links, to reach the zero confidence
  // of links 21 and 22.
  fk_snapshot_share().set(hub.serial(), snapshot(41, 23, 5));
  trigger(*topic);
  auto first = topic->next<core::HandSkeleton>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.seq, 41u);
  EXPECT_EQ(first->header.timestamp_us, 41000u);
  EXPECT_EQ(first->header.frame_id, "r_wrist");
  ASSERT_EQ(first->joints.size(), 23u);
  // The mean of 1, 0.5, 0.5, 0.5 and 0.5.
  EXPECT_FLOAT_EQ(first->joints[0].confidence, 0.6f);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(first->joints[i].confidence, 1.0f) << i;
  for (int i = 5; i <= 20; ++i) EXPECT_EQ(first->joints[i].confidence, 0.5f) << i;
  EXPECT_EQ(first->joints[21].confidence, 0.0f);
  EXPECT_EQ(first->joints[22].confidence, 0.0f);
  EXPECT_EQ(first->joints[7].name, "link7");
  EXPECT_EQ(first->joints[7].pose.position[0], 7.0f);

  trigger(*topic);  // the same snapshot again: skipped and counted (the count comes first)
  ASSERT_TRUE(test::wait_until([&] {
    return logs.has("hand_skeleton: duplicate trigger for share seq=41, skipping");
  })) << logs.all();
  EXPECT_EQ(hub.lagged("hand_skeleton"), 1u);

  // Jumps from 41 to 44: the gap is reported as an advance of 3, and the snapshot is emitted all
  // the same.
  fk_snapshot_share().set(hub.serial(), snapshot(44, 21, 5));
  trigger(*topic);
  auto second = topic->next<core::HandSkeleton>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header.seq, 44u);
  // No wait is needed, as the handler logs the gap before it emits the message just received.
  EXPECT_TRUE(
      logs.has("hand_skeleton: share advanced 3 frames since last emit (seq 41 → 44), "
               "consumer lag"))
      << logs.all();
  // Four triggers have given two messages; nothing further may follow.
  EXPECT_EQ(topic->next<core::HandSkeleton>(100ms), std::nullopt);
}

// The solver may publish the next frame's snapshot before the skeleton has run for this
// frame's trigger: each trigger still emits its own frame, in order, none skipped.
TEST(HandSkeletonHandler, SnapshotsPublishedAheadOfTheirTriggersAreEachEmitted) {
  FakeGloveHub hub("GLOVE-SKEL-3");
  LogCapture logs;
  auto topic = hub.start(hand_skeleton_handler(), testing::hand_side_params("right"));
  ASSERT_TRUE(topic);
  fk_snapshot_share().set(hub.serial(), snapshot(40, 21, 5));
  trigger(*topic);
  auto first = topic->next<core::HandSkeleton>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.seq, 40u);

  // Both snapshots are in the share before either trigger. A handler that took the latest each
  // time would emit 42 at once, lose 41 and count the second trigger as a duplicate.
  fk_snapshot_share().set(hub.serial(), snapshot(41, 21, 5));
  fk_snapshot_share().set(hub.serial(), snapshot(42, 21, 5));
  trigger(*topic);
  trigger(*topic);
  for (std::uint32_t seq : {41u, 42u}) {
    auto out = topic->next<core::HandSkeleton>();
    ASSERT_TRUE(out) << seq;
    EXPECT_EQ(out->header.seq, seq);
    EXPECT_EQ(out->header.timestamp_us, 1000u * seq);
  }
  // Neither a duplicate nor a gap may be recorded, since each trigger found the snapshot directly
  // after the last one.
  EXPECT_EQ(hub.lagged("hand_skeleton"), 0u);
  EXPECT_FALSE(logs.has("share advanced")) << logs.all();
  EXPECT_EQ(topic->next<core::HandSkeleton>(100ms), std::nullopt);
}

// Which snapshot a consumer that emitted `last` takes next.
TEST(FkSnapshotShare, TheNextSnapshotAfterTheLastEmitted) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> published;
    std::uint32_t last;
    std::optional<std::uint32_t> next;
  };
  // Sequence numbers 41 to 60. With the newest 16 held, the oldest left is 45, which is what a
  // consumer at 40 gets.
  std::vector<std::uint32_t> twenty;
  for (std::uint32_t seq = 41; seq <= 60; ++seq) twenty.push_back(seq);
  // Two rows show that order is not plain numeric comparison: 0 follows 0xFFFFFFFF, and after a
  // restart 3 is chosen although 5000 and 5001 are larger.
  const Case cases[] = {
      {"the following frame", {40, 41, 42}, 40, 41},
      {"an unsolved frame between", {40, 42, 43}, 40, 42},
      {"nothing newer: the latest", {40, 41}, 41, 41},
      // Only the newest 16 are held: the oldest of them.
      {"further behind than held", twenty, 40, 45},
      {"across the 32-bit wrap", {0xFFFF'FFFEu, 0xFFFF'FFFFu, 0, 1}, 0xFFFF'FFFFu, 0},
      {"seq started again: the latest", {5000, 5001, 3}, 5001, 3},
      {"nothing published", {}, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    // A share per row, separate from the process-wide one, so rows cannot see each other's
    // snapshots under the same key.
    FkSnapshotShare share;
    for (std::uint32_t seq : c.published) share.set("G", snapshot(seq, 21, 5));
    auto next = share.next_after("G", c.last);
    ASSERT_EQ(next != nullptr, c.next.has_value()) << c.what;
    if (next) {
      EXPECT_EQ(next->seq, *c.next) << c.what;
    }
  }
  FkSnapshotShare share;
  share.set("G", snapshot(1, 21, 5));
  // Storing null clears the device's entry: `get` then returns null, not the snapshot set before.
  share.set("G", nullptr);
  EXPECT_EQ(share.get("G"), nullptr);
}

TEST(HandSkeletonHandler, WithoutHandSideTheWristIsLeft) {
  FakeGloveHub hub("GLOVE-SKEL-2");
  LogCapture logs;
  auto topic = hub.start(hand_skeleton_handler());
  ASSERT_TRUE(topic);
  // Checked without waiting or triggering, so the handler must have read its hand side by the time
  // `start` returns.
  EXPECT_TRUE(
      logs.has("hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\""));
  fk_snapshot_share().set(hub.serial(), snapshot(1, 21, 5));
  trigger(*topic);
  auto out = topic->next<core::HandSkeleton>();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->header.frame_id, "l_wrist");
}

TEST(TipPosesHandler, CountsItsOwnMessagesAndZeroesExtraTips) {
  FakeGloveHub hub("GLOVE-TIPS-1");
  auto topic = hub.start(tip_poses_handler(), testing::hand_side_params("left"));
  ASSERT_TRUE(topic);
  // Six tips, one more than there are finger confidences, to reach the zero given to extra tips.
  fk_snapshot_share().set(hub.serial(), snapshot(100, 21, 6));
  trigger(*topic);
  auto first = topic->next<core::FingertipPoses>();
  ASSERT_TRUE(first);
  // The handler's own count and not the snapshot's 100; only the timestamp comes from the
  // snapshot.
  EXPECT_EQ(first->header.seq, 1u);
  EXPECT_EQ(first->header.timestamp_us, 100000u);
  EXPECT_EQ(first->header.frame_id, "l_wrist");
  ASSERT_EQ(first->poses.size(), 6u);
  EXPECT_EQ(first->poses[0].confidence, 1.0f);
  EXPECT_EQ(first->poses[4].confidence, 0.5f);
  EXPECT_EQ(first->poses[5].confidence, 0.0f);
  EXPECT_EQ(first->poses[3].pose.position[1], 3.0f);
  trigger(*topic);  // duplicate: the counter stays
  // The skipped trigger has to be handled before 101 is published, or it could pick up 101 itself.
  ASSERT_TRUE(test::wait_until([&] { return hub.lagged("tip_poses") == 1; }));
  fk_snapshot_share().set(hub.serial(), snapshot(101, 21, 5));
  trigger(*topic);
  auto second = topic->next<core::FingertipPoses>();
  ASSERT_TRUE(second);
  // 2 and not 3: the duplicate trigger did not use up a number.
  EXPECT_EQ(second->header.seq, 2u);
}

}  // namespace
}  // namespace ovix::sdk::glove
