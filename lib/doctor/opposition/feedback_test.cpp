/*
 * Drives the collectors of joint states and joint diagnostics with hand-made frames from a fake
 * hand on a manual clock, so that sequence numbers, contents and ages are exact. Pushed frames
 * wait in the fake's subscriptions until a drain takes them, checks them and updates the
 * collector's values, sequence tracker and, while collecting, its pairing queue. A bad frame is
 * kept as the collector's frame error and the drain still succeeds, while a missing subscription
 * or a receive failure makes the drain itself fail.
 */
#include "doctor/opposition/feedback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "doctor/opposition/testing/fake_hand.hpp"

namespace ovix::doctor::opposition {
namespace {

using std::chrono::milliseconds;
using testing::FakeHand;
using testing::ManualClock;

// A fake hand with both collectors subscribed to it. The clock is declared first because the hand
// is constructed from it, and the collectors, declared last, are destroyed before both. Streaming
// is off so that frames come when a test pushes or emits them. The true given to the collectors
// makes them a right hand's, hence r_wrist in the frames below.
struct Feeds {
  Feeds() : hand(clock) {
    hand.streaming = false;
    states.emplace(*hand.subscribe_joint_states(), true, clock);
    diagnostics.emplace(*hand.subscribe_joint_diagnostics(), true, clock);
  }
  ManualClock clock;
  FakeHand hand;
  std::optional<JointStatesCollector> states;
  std::optional<JointDiagnosticsCollector> diagnostics;

  // One good pair of frames, then what the drains make of it.
  void emit_and_drain() {
    hand.emit();
    ASSERT_TRUE(drain_joint_states(*states));
    ASSERT_TRUE(drain_joint_diagnostics(*diagnostics));
  }
};

// A frame the drain accepts: the expected frame id, twenty joints under their own node ids, and a
// num_joints equal to the number of entries. The tests spoil one of these at a time.
core::JointStateFrame good_states(std::uint32_t seq) {
  core::JointStateFrame f;
  f.header.seq = seq;
  f.header.frame_id = "r_wrist";
  for (std::size_t j = 0; j < 20; ++j) f.joints.push_back({sdk::nid_of_joint(j), 1.0f, 0.0f, 0.0f});
  f.num_joints = 20;
  return f;
}

core::JointDiagnosticsFrame good_diagnostics(std::uint32_t seq, std::uint32_t status = 0) {
  core::JointDiagnosticsFrame f;
  f.header.seq = seq;
  f.header.frame_id = "r_wrist";
  for (std::size_t j = 0; j < 20; ++j) {
    core::JointDiagnosticsEntry e;
    e.nid = sdk::nid_of_joint(j);
    e.status_word = status;
    f.joints.push_back(e);
  }
  f.num_joints = 20;
  return f;
}

TEST(OppositionFeedback, JointTagsAndEnabledBits) {
  // The number after F is j / 4 and the one after S is j % 4 + 1: index 6 gives 1 and 3, index 19
  // gives 4 and 4.
  EXPECT_EQ(joint_tag(0), "F0S1");
  EXPECT_EQ(joint_tag(6), "F1S3");
  EXPECT_EQ(joint_tag(19), "F4S4");
  // 0x0402 and 0x0403 differ in bit 0 alone, so a test of bit 1 by itself would wrongly take the
  // second for Enabled.
  EXPECT_TRUE(status_enabled(0x0402));
  EXPECT_FALSE(status_enabled(0x0403));
  EXPECT_FALSE(status_enabled(0x0001));
}

// Each case spoils the middle one of three frames and expects its exact message to outlive the
// good frame after it. The drain still returns success, since a bad frame is reported through
// frame_error.
TEST(OppositionFeedback, BadJointStatesFramesBecomeTheStickyError) {
  struct Case {
    const char* name;
    std::function<void(core::JointStateFrame&)> spoil;
    const char* error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the repeated-node case slot 7 takes joint 6's node id, so the message names F1S3, the joint
  // seen twice, and not F1S4.
  const Case cases[] = {
      {"left frame on a right hand", [](auto& f) { f.header.frame_id = "l_wrist"; },
       "joint_states frame_id l_wrist does not match expected r_wrist"},
      {"count", [](auto& f) { f.num_joints = 19; },
       "joint_states num_joints=19 but decoded 20 entries"},
      {"fingertip node", [](auto& f) { f.joints[3].nid = 5; },
       "joint_states contains unexpected nid 5"},
      {"node 0", [](auto& f) { f.joints[3].nid = 0; }, "joint_states contains unexpected nid 0"},
      {"node 26", [](auto& f) { f.joints[3].nid = 26; }, "joint_states contains unexpected nid 26"},
      {"repeated node", [](auto& f) { f.joints[7].nid = f.joints[6].nid; },
       "joint_states contains duplicate or non-finite F1S3"},
      {"NaN position", [nan](auto& f) { f.joints[19].position = nan; },
       "joint_states contains duplicate or non-finite F4S4"},
      {"infinite effort", [](auto& f) { f.joints[0].effort = INFINITY; },
       "joint_states contains duplicate or non-finite F0S1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feeds feeds;
    feeds.hand.push_states(good_states(1));
    auto bad = good_states(2);
    bad.joints[0].position = 5.0f;
    c.spoil(bad);
    feeds.hand.push_states(bad);
    feeds.hand.push_states(good_states(3));  // a good frame does not clear it
    ASSERT_TRUE(drain_joint_states(*feeds.states));
    EXPECT_EQ(feeds.states->frame_error, c.error);
    EXPECT_EQ(feeds.states->positions[0], 1.0);  // the bad frame changed no value
    EXPECT_EQ(feeds.states->sequence.last, 3u);
    EXPECT_EQ(feeds.states->sequence.duplicates, 0u);
  }
}

TEST(OppositionFeedback, BadDiagnosticsFramesBecomeTheStickyError) {
  struct Case {
    const char* name;
    std::function<void(core::JointDiagnosticsFrame&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"frame id", [](auto& f) { f.header.frame_id = "waist"; },
       "joint_diagnostics frame_id waist does not match expected r_wrist"},
      {"count", [](auto& f) { f.num_joints = 21; },
       "joint_diagnostics num_joints=21 but decoded 20 entries"},
      {"unexpected node", [](auto& f) { f.joints[0].nid = 30; },
       "joint_diagnostics contains unexpected nid 30"},
      {"repeated node", [](auto& f) { f.joints[1].nid = f.joints[0].nid; },
       "joint_diagnostics contains duplicate or non-finite F0S1"},
      {"NaN current", [](auto& f) { f.joints[4].current = NAN; },
       "joint_diagnostics contains duplicate or non-finite F1S1"},
      {"infinite bus voltage", [](auto& f) { f.joints[5].vbus_v_fb = -INFINITY; },
       "joint_diagnostics contains duplicate or non-finite F1S2"},
      {"NaN temperature", [](auto& f) { f.joints[6].mcu_temp_c_fb = NAN; },
       "joint_diagnostics contains duplicate or non-finite F1S3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feeds feeds;
    // Status 2 would make all joints Enabled if the frame were taken in, so the checks below show
    // that a refused frame leaves neither an Enabled joint nor a last sequence behind.
    auto bad = good_diagnostics(7, 2);
    c.spoil(bad);
    feeds.hand.push_diagnostics(bad);
    ASSERT_TRUE(drain_joint_diagnostics(*feeds.diagnostics));
    EXPECT_EQ(feeds.diagnostics->frame_error, c.error);
    EXPECT_FALSE(any_diagnostics_enabled(*feeds.diagnostics));
    EXPECT_FALSE(feeds.diagnostics->sequence.last);
  }
}

TEST(OppositionFeedback, ReceiveFailuresAndMissingSubscriptionsEndTheDrain) {
  Feeds feeds;
  feeds.states->subscription.reset();
  auto drained = drain_joint_states(*feeds.states);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), "joint_states subscription unavailable");
  feeds.diagnostics->subscription.reset();
  auto diag = drain_joint_diagnostics(*feeds.diagnostics);
  ASSERT_FALSE(diag);
  EXPECT_EQ(diag.error(), "joint_diagnostics subscription unavailable");

  Feeds failing;
  struct Broken final : JointStatesSource {
    Result<bool, std::string> poll(core::JointStateFrame&) override {
      return fail(std::string("lagged"));
    }
  };
  failing.states->subscription = std::make_unique<Broken>();
  auto broken = drain_joint_states(*failing.states);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "joint_states receive failed: lagged");
}

// Newer is decided by the unsigned difference modulo 2^32, so 0 after 4294967295 is a step of 1. A
// frame that is not newer adds one to duplicates and leaves last alone: in 10, 12, 11, 13 the 11
// is counted, last stays 12, and 13 is newer again.
TEST(OppositionFeedback, SequencesWrapAndRepeatsAreCounted) {
  struct Case {
    std::vector<std::uint32_t> seqs;
    std::uint32_t last;
    std::uint64_t duplicates;
  };
  const Case cases[] = {
      {{4294967294u, 4294967295u, 0u, 1u}, 1u, 0},  // wraps 2^32 − 1 → 0 as newer
      {{10, 11, 11, 12}, 12, 1},                    // a repeat
      {{10, 12, 11, 13}, 13, 1},                    // reordered
      {{0, 0x7FFFFFFEu}, 0x7FFFFFFEu, 0},           // the largest step forward
      {{0, 0x7FFFFFFFu}, 0, 1},                     // one more is behind, not ahead
  };
  for (const Case& c : cases) {
    SequenceTracker t;
    for (const auto s : c.seqs) t.observe(s);
    EXPECT_EQ(t.last, c.last);
    EXPECT_EQ(t.duplicates, c.duplicates);
  }
  // The count stays at its maximum; one more repeat would otherwise wrap it to 0 and hide all the
  // earlier ones.
  SequenceTracker full;
  full.last = 5;
  full.duplicates = std::numeric_limits<std::uint64_t>::max();
  full.observe(5);
  EXPECT_EQ(full.duplicates, std::numeric_limits<std::uint64_t>::max());
}

TEST(OppositionFeedback, PairingJoinsEqualSequencesAndDropsTheOlderFront) {
  Feeds feeds;
  start_collecting_joint_states(*feeds.states);
  start_collecting_joint_diagnostics(*feeds.diagnostics);
  // joint_states 10, 11, 13; diagnostics 9, 11, 12, 13: 9 is dropped (older), 10 is dropped
  // (the diagnostics front is newer), 11 pairs, 12 dropped (diagnostics older), 13 pairs.
  for (auto s : {10u, 11u, 13u}) feeds.hand.push_states(good_states(s));
  for (auto s : {9u, 11u, 12u, 13u}) {
    auto d = good_diagnostics(s);
    // num_joints follows the removed entry, or the count check would refuse the frame and states
    // frame 13 would have no partner.
    if (s == 13u) d.joints.pop_back(), d.num_joints = 19;
    feeds.hand.push_diagnostics(d);
  }
  ASSERT_TRUE(drain_joint_states(*feeds.states));
  ASSERT_TRUE(drain_joint_diagnostics(*feeds.diagnostics));
  const PairedFeedback p = pair_feedback_frames(*feeds.states, *feeds.diagnostics);
  ASSERT_EQ(p.pairs.size(), 2u);
  EXPECT_EQ(p.pairs[0].seq, 11u);
  EXPECT_EQ(p.pairs[1].seq, 13u);
  EXPECT_EQ(p.dropped_states, 1u);
  EXPECT_EQ(p.dropped_diagnostics, 2u);
  // Having joint 19 in the states frame alone does not make it present. Its current reads NaN, so
  // the gap cannot pass for a current of zero.
  EXPECT_TRUE(p.pairs[1].present[18]);
  EXPECT_FALSE(p.pairs[1].present[19]);  // the diagnostics frame lacked it
  EXPECT_TRUE(std::isnan(p.pairs[1].currents[19]));

  // Across the wrap: 2^32 − 1 is older than 0.
  Feeds wrap;
  start_collecting_joint_states(*wrap.states);
  start_collecting_joint_diagnostics(*wrap.diagnostics);
  // A plain comparison would take 4294967295 for the newer front, drop states frame 0 and leave
  // nothing to pair. Modulo 2^32 it is one step behind 0, so it is the one dropped.
  wrap.hand.push_states(good_states(0));
  wrap.hand.push_diagnostics(good_diagnostics(4294967295u));
  wrap.hand.push_diagnostics(good_diagnostics(0));
  ASSERT_TRUE(drain_joint_states(*wrap.states));
  ASSERT_TRUE(drain_joint_diagnostics(*wrap.diagnostics));
  const PairedFeedback w = pair_feedback_frames(*wrap.states, *wrap.diagnostics);
  ASSERT_EQ(w.pairs.size(), 1u);
  EXPECT_EQ(w.pairs[0].seq, 0u);
  EXPECT_EQ(w.dropped_diagnostics, 1u);
}

// A full queue gives up its oldest entry for each new one and records the overflow as the frame
// error. Of 300 states frames, 0 to 43 go, which leaves 300 - 256 = 44 at the front.
TEST(OppositionFeedback, PairingQueuesHoldTheLatest256) {
  Feeds feeds;
  start_collecting_joint_states(*feeds.states);
  start_collecting_joint_diagnostics(*feeds.diagnostics);
  for (std::uint32_t s = 0; s < 300; ++s) feeds.hand.push_states(good_states(s));
  for (std::uint32_t s = 0; s < 256; ++s) feeds.hand.push_diagnostics(good_diagnostics(s));
  ASSERT_TRUE(drain_joint_states(*feeds.states));
  ASSERT_TRUE(drain_joint_diagnostics(*feeds.diagnostics));
  EXPECT_EQ(feeds.states->queue.size(), 256u);
  EXPECT_EQ(feeds.states->queue.front().seq, 44u);
  EXPECT_EQ(feeds.states->frame_error, "joint_states pairing queue overflowed");
  EXPECT_FALSE(feeds.diagnostics->frame_error);  // exactly full is no overflow
  feeds.hand.push_diagnostics(good_diagnostics(256));
  ASSERT_TRUE(drain_joint_diagnostics(*feeds.diagnostics));
  EXPECT_EQ(feeds.diagnostics->frame_error, "joint_diagnostics pairing queue overflowed");
  EXPECT_EQ(first_frame_error(*feeds.states, *feeds.diagnostics),
            "joint_states pairing queue overflowed");

  // Stopping empties the queue, and a later drain adds nothing to it, so no old frame is left
  // waiting to be paired.
  stop_collecting_joint_states(*feeds.states);
  EXPECT_TRUE(feeds.states->queue.empty());
  feeds.hand.push_states(good_states(400));
  ASSERT_TRUE(drain_joint_states(*feeds.states));
  EXPECT_TRUE(feeds.states->queue.empty());
}

// Complete and disabled are judged on the joints of one frame. Nineteen disabled joints with a
// matching num_joints make a valid frame, yet it is not counted.
TEST(OppositionFeedback, CompleteDisabledFramesNeedAllTwentyJoints) {
  Feeds feeds;
  auto partial = good_diagnostics(1);
  partial.joints.pop_back();
  partial.num_joints = 19;
  feeds.hand.push_diagnostics(partial);
  ASSERT_TRUE(drain_joint_diagnostics(*feeds.diagnostics));
  EXPECT_EQ(feeds.diagnostics->complete_disabled_frames, 0u);
  EXPECT_FALSE(diagnostics_complete_and_disabled(*feeds.diagnostics));

  feeds.hand.push_diagnostics(good_diagnostics(2));
  // Frame 3 is complete but Enabled, which neither adds to the count nor resets it.
  feeds.hand.push_diagnostics(good_diagnostics(3, 2));
  ASSERT_TRUE(drain_joint_diagnostics(*feeds.diagnostics));
  EXPECT_EQ(feeds.diagnostics->complete_disabled_frames, 1u);
  EXPECT_TRUE(any_diagnostics_enabled(*feeds.diagnostics));

  // An empty diagnostics frame is kept: no joint seen, so nothing Enabled either.
  core::JointDiagnosticsFrame empty;
  empty.header.seq = 4;
  empty.header.frame_id = "r_wrist";
  feeds.hand.push_diagnostics(empty);
  ASSERT_TRUE(drain_joint_diagnostics(*feeds.diagnostics));
  EXPECT_EQ(feeds.diagnostics->sequence.last, 4u);
  // The stored words still hold 2 from frame 3, so this answer has to come from the joints the
  // latest frame carried and not from status_words alone.
  EXPECT_FALSE(any_diagnostics_enabled(*feeds.diagnostics));
  EXPECT_FALSE(diagnostics_complete_and_disabled(*feeds.diagnostics));
  // A joint missing from a frame keeps its older values.
  EXPECT_EQ(feeds.diagnostics->status_words[19], 2u);
}

// With watch_enabled set, the drain looks for joints that left Enabled and for blocking error
// codes, and keeps its first finding. The second frame disables all joints, so a first frame
// without a problem ends in the message for F0S1, the lowest joint. That is how the table shows
// 0x0FFF not to block, while 0x1000 does.
TEST(OppositionFeedback, WatchingEnabledKeepsTheFirstProblem) {
  struct Case {
    const char* name;
    std::function<void(core::JointDiagnosticsFrame&)> change;
    const char* watch_error;  ///< the first problem; the next frame leaves Enabled on every joint
  };
  const Case cases[] = {
      {"all Enabled", [](auto&) {}, "F0S1 left Enabled state"},
      {"a joint drops out of Enabled", [](auto& f) { f.joints[6].status_word = 0x0401; },
       "F1S3 left Enabled state"},
      {"error code 0x0FFF", [](auto& f) { f.joints[2].error_code_current = 0x0FFF; },
       "F0S1 left Enabled state"},
      {"error code 0x1000", [](auto& f) { f.joints[2].error_code_current = 0x1000; },
       "blocking firmware error on F0S3: 0x1000"},
      {"error code 0xBEEF", [](auto& f) { f.joints[17].error_code_current = 0xBEEF; },
       "blocking firmware error on F4S2: 0xBEEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feeds feeds;
    feeds.diagnostics->watch_enabled = true;
    auto f = good_diagnostics(1, 0x0402);
    c.change(f);
    feeds.hand.push_diagnostics(f);
    auto later = good_diagnostics(2, 0);  // every joint leaves Enabled afterwards
    feeds.hand.push_diagnostics(later);
    ASSERT_TRUE(drain_joint_diagnostics(*feeds.diagnostics));
    EXPECT_EQ(feeds.diagnostics->watch_error, c.watch_error);
  }
  Feeds off;
  off.hand.push_diagnostics(good_diagnostics(1, 0));
  ASSERT_TRUE(drain_joint_diagnostics(*off.diagnostics));
  EXPECT_FALSE(off.diagnostics->watch_error);
}

// Ages count from the one pair of frames drained at the start, and the limit itself is still
// inside the window: joint states are fresh at 50 ms and stale at 51, diagnostics fresh at 50 + 1
// + 199 = 250 and stale at 251.
TEST(OppositionFeedback, FreshnessWindows) {
  Feeds feeds;
  EXPECT_FALSE(joint_states_age(*feeds.states));
  EXPECT_FALSE(streams_fresh(*feeds.states, *feeds.diagnostics));
  feeds.emit_and_drain();
  feeds.clock.sleep_for(milliseconds(50));
  EXPECT_TRUE(all_joint_states_fresh(*feeds.states));
  feeds.clock.sleep_for(milliseconds(1));
  EXPECT_FALSE(all_joint_states_fresh(*feeds.states));
  const JointSnapshot snap = joint_snapshot(*feeds.states);
  EXPECT_FALSE(snap.fresh[0]);
  EXPECT_EQ(snap.side, 1);
  EXPECT_TRUE(all_diagnostics_fresh(*feeds.diagnostics));
  // This still holds at 51 ms, when the joint states have left their own 50 ms window, so
  // streams_fresh allows them a longer one.
  EXPECT_TRUE(streams_fresh(*feeds.states, *feeds.diagnostics));
  feeds.clock.sleep_for(milliseconds(199));
  EXPECT_EQ(count_fresh_diagnostics(*feeds.diagnostics), 20u);
  EXPECT_TRUE(streams_fresh(*feeds.states, *feeds.diagnostics));
  feeds.clock.sleep_for(milliseconds(1));
  EXPECT_EQ(count_fresh_diagnostics(*feeds.diagnostics), 0u);
  EXPECT_FALSE(streams_fresh(*feeds.states, *feeds.diagnostics));

  // Enabled needs every joint fresh as well as its bits.
  Feeds enabled;
  enabled.hand.enabled = true;
  enabled.emit_and_drain();
  EXPECT_TRUE(diagnostics_all_enabled(*enabled.diagnostics));
  enabled.clock.sleep_for(milliseconds(251));
  EXPECT_FALSE(diagnostics_all_enabled(*enabled.diagnostics));
}

}  // namespace
}  // namespace ovix::doctor::opposition
