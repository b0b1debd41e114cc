// What a run tells the viewer page of its data streams: each subscribed stream's state and the
// words the terminal gave of its problem, as the streams wait, go live, go stale and end.
#include "commands/viz/run/page_status.hpp"

#include <gtest/gtest.h>

#include "commands/viz/glove/glove_stream.hpp"
#include "commands/viz/hand/hand_stream.hpp"
#include "sdk/subscription_hub/fed_subscription_test_support.hpp"

namespace ovix::cli::viz {
namespace {

using namespace std::chrono_literals;
using ovix::viz::DataStatus;
using ovix::viz::StreamStatus;
using State = StreamStatus::State;

using HandPageStatus = sdk::testing::FedSubscriptionTest;

// What `fill` writes of `state` into a fresh status.
template <class S>
DataStatus status_of(void (*fill)(const S&, DataStatus&), const S& state) {
  DataStatus out;
  fill(state, out);
  return out;
}

DataStatus hand_status(const HandStreamState& state) { return status_of(&hand_page_status, state); }

// One state is walked from waiting through live and stale to ended, so the order of the steps
// matters: each expectation builds on what the step before left. The joint stream and one
// fingertip go side by side but turn stale and end for different reasons, which shows that each
// entry keeps its own state and text.
TEST_F(HandPageStatus, FollowsEachSubscribedStreamInTheTerminalsWords) {
  HandStreamState state;
  // The subscription, the active flag and the waiting state are set together, as the subscribe
  // functions of run_viz.cpp do on success.
  state.joint_sub = make<core::JointStateFrame>("joint_states", 0);
  state.joint_active = true;
  state.joint.set_waiting();
  auto& thumb = state.tips[0];
  thumb.sub = make<core::FingertipSensorData>("fingertip/thumb/data", 0);
  thumb.active = true;
  thumb.state.set_waiting();
  // Never subscribed (its metadata was unavailable): the terminal said so at the start, and
  // the page has nothing of it to call live or not.
  state.tips[1].state.set_unavailable("metadata unavailable: no reply");

  // The whole list is compared, so this also checks what is absent: the unavailable second tip and
  // the three untouched ones add no entry, and the joint stream comes first.
  EXPECT_EQ(hand_status(state), (DataStatus{{{"joint_states", State::Waiting, ""},
                                             {"thumb fingertip", State::Waiting, ""}}}));

  // Later times are offsets from this one instant, so the staleness bound is crossed without
  // sleeping.
  const auto t0 = LiveClock::now();
  state.joint.set_live(t0);
  thumb.state.set_live(t0);
  EXPECT_EQ(
      hand_status(state),
      (DataStatus{{{"joint_states", State::Live, ""}, {"thumb fingertip", State::Live, ""}}}));

  // Silent for longer than the bound: stale, as its warning says.
  ASSERT_TRUE(check_staleness(state.joint, t0 + 1001ms, 1s));
  // The thumb turns stale without any time check: a bad payload after a live state is enough, and
  // its text gets the stream's label in front.
  warn_once("thumb fingertip", thumb.state, "invalid payload: 2 bytes short");
  EXPECT_EQ(
      hand_status(state),
      (DataStatus{
          {{"joint_states", State::Stale, "joint_states: no frame received for 1.0 s"},
           {"thumb fingertip", State::Stale, "thumb fingertip: invalid payload: 2 bytes short"}}}));

  // The streams end: their end lines, also after a stale state.
  EXPECT_TRUE(handle_joint_result(state, fail(sdk::SdkError::disconnected()), t0 + 2s));
  // The 0 is the finger index, the same thumb as `tips[0]`.
  EXPECT_TRUE(handle_fingertip_result(state, 0, fail(sdk::SdkError::stream_closed()), t0 + 2s));
  // Ended streams stay in the list, and the end line replaces the stale text. The size is asserted
  // first because the entries are then read by index.
  const DataStatus ended = hand_status(state);
  ASSERT_EQ(ended.streams.size(), 2u);
  EXPECT_EQ(ended.streams[0], (StreamStatus{"joint_states", State::Ended,
                                            "joint_states stream ended: Device disconnected"}));
  EXPECT_EQ(ended.streams[1].state, State::Ended);
  EXPECT_TRUE(ended.streams[1].detail.starts_with("thumb fingertip stream ended: "))
      << ended.streams[1].detail;
}

TEST_F(HandPageStatus, AFingertipThatNeverDeliveredIsUnavailableAndTheRoomIsReused) {
  HandStreamState state;
  auto& ring = state.tips[3];
  ring.sub = make<core::FingertipSensorData>("fingertip/ring/data", 0);
  ring.active = true;
  ring.state.set_waiting();
  // No frame has made this stream live, so the same kind of warning that made the thumb stale
  // above gives Unavailable here.
  warn_once("ring fingertip", ring.state, "invalid payload: 1 bytes short");
  // Two old entries go in and one is expected out, so a leftover second entry would fail the
  // comparison. `hand_status` can't show this, as it starts from an empty status each time.
  DataStatus out{{{"an entry of before", State::Live, ""}, {"another", State::Live, ""}}};
  hand_page_status(state, out);
  EXPECT_EQ(out, (DataStatus{{{"ring fingertip", State::Unavailable,
                               "ring fingertip: invalid payload: 1 bytes short"}}}));
}

DataStatus glove_status(const GloveStreamState& state) {
  return status_of(&glove_page_status, state);
}

// One index names a stream throughout: the slot given to `merge_glove_item` is also its position
// in the page's list. All six entries are there although nothing is subscribed, unlike the hand's
// list.
TEST(GlovePageStatus, SlotsGoLiveStaleAndEndedAndTheStaticTransformsNeverGoStale) {
  GloveStreamState state;
  for (auto& live : state.live) live.set_waiting();
  const auto t0 = LiveClock::now();
  // Slots 0 and 2 get their only item at the same instant, so their ages are equal in the checks
  // below and only the exemption of the static transforms can tell them apart.
  merge_glove_item(state, 0, GloveItem{GloveItem::Kind::Update, StaticTransformsUpdate{}, {}}, t0);
  merge_glove_item(state, 2, GloveItem{GloveItem::Kind::Update, core::EmfPoseArray{}, {}}, t0);
  DataStatus s = glove_status(state);
  ASSERT_EQ(s.streams.size(), 6u);
  EXPECT_EQ(s.streams[0], (StreamStatus{"static hand transforms", State::Live, ""}));
  EXPECT_EQ(s.streams[1], (StreamStatus{"hand transforms", State::Waiting, ""}));
  EXPECT_EQ(s.streams[2], (StreamStatus{"EMF poses", State::Live, ""}));

  check_glove_staleness(state, t0 + 1s, 1s);
  EXPECT_EQ(glove_status(state).streams[2].state, State::Live) << "at the bound, not past it";
  // 1001 ms is past the 1000 ms bound, while the age of exactly 1 s above was not.
  check_glove_staleness(state, t0 + 1001ms, 1s);
  s = glove_status(state);
  EXPECT_EQ(s.streams[0].state, State::Live) << "sent once a second, and static";
  EXPECT_EQ(s.streams[2],
            (StreamStatus{"EMF poses", State::Stale, "EMF poses: no frame received for 1.0 s"}));

  merge_glove_item(state, 2, GloveItem{GloveItem::Kind::Update, core::EmfPoseArray{}, {}}, t0 + 2s);
  EXPECT_EQ(glove_status(state).streams[2].state, State::Live) << "a frame again";
  // This arrives at the same instant as the good frame before it, so the stale state comes from
  // the invalid item itself and not from silence.
  merge_glove_item(state, 2, GloveItem{GloveItem::Kind::Invalid, {}, "EMF pose frame is empty"},
                   t0 + 2s);
  EXPECT_EQ(glove_status(state).streams[2],
            (StreamStatus{"EMF poses", State::Stale,
                          "EMF poses stream frame invalid: EMF pose frame is empty"}));
  // Slot 3 has had no item before, so it ends without ever being live. The item's own text follows
  // the "stream ended" prefix unchanged, which is why the stream's name appears twice.
  merge_glove_item(state, 3,
                   GloveItem{GloveItem::Kind::Ended,
                             {},
                             "hand skeleton stream failed for ZG1E0001: Device disconnected"},
                   t0 + 2s);
  EXPECT_EQ(glove_status(state).streams[3],
            (StreamStatus{"hand skeleton", State::Ended,
                          "hand skeleton stream ended: hand skeleton stream failed for ZG1E0001: "
                          "Device disconnected"}));
}

TEST(PageStatusSending, SendsTheFirstAndEachChangeOnly) {
  std::vector<DataStatus> sent_ones;
  // Empty means nothing was sent yet, so the first status goes out whatever it holds. The same
  // variable must be passed to each call, since it carries the last status sent.
  std::optional<DataStatus> sent;
  const auto send = [&](const DataStatus& s) { sent_ones.push_back(s); };
  const DataStatus waiting{{{"joint_states", State::Waiting, ""}}};
  const DataStatus live{{{"joint_states", State::Live, ""}}};
  // Of the four calls, the first sends `waiting`, the second finds it unchanged, the third sends
  // `live` and the fourth is again unchanged, which leaves two sends.
  send_if_changed(waiting, sent, send);
  send_if_changed(waiting, sent, send);
  send_if_changed(live, sent, send);
  send_if_changed(live, sent, send);
  EXPECT_EQ(sent_ones, (std::vector<DataStatus>{waiting, live}));
}

}  // namespace
}  // namespace ovix::cli::viz
