// A tick's drain of a stream to its newest message, and a fingertip stream's handler: frames
// decoded with the slot's metadata, a digest change answered by one refresh of the metadata,
// and each way that refresh can go.
#include "commands/viz/hand/hand_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/compact/compact.hpp"
#include "output/stream.hpp"
#include "sdk/subscription_hub/fed_subscription_test_support.hpp"

namespace ovix::cli::viz {
namespace {

// One point of three i16 forces at 0.01, then the aggregate's three f32 forces in N.
FingertipDecoder decoder_of(std::uint32_t digest) {
  core::FingertipSensorInfo info;
  info.header.frame_id = "index_tip_sensor_frame";
  info.digest = digest;
  // The sizes follow from the fields: three 2-byte forces make a point stride of 6 and three
  // 4-byte forces an aggregate stride of 12, so a whole payload is 6 + 12 = 18 bytes.
  info.format =
      R"({"v":1,"encoding":"point_array","unit":"normalized","point_count":1,"point_stride":6,)"
      R"("point_fields":[{"name":"fx","type":"i16","offset":0,"scale":0.01},{"name":"fy","type":"i16","offset":2,"scale":0.01},)"
      R"({"name":"fz","type":"i16","offset":4,"scale":0.01}],"aggregate_stride":12,)"
      R"("aggregate_fields":[{"name":"fx","type":"f32","offset":0,"unit":"N"},{"name":"fy","type":"f32","offset":4,"unit":"N"},)"
      R"({"name":"fz","type":"f32","offset":8,"unit":"N"}],)"
      R"("positions":[[0.001,0.002,0.0]],"point_rpy":[[0,0,0]],"base_xyz":[0,0,0.005],"base_rpy":[0,0,0]})";
  auto built = build_fingertip_decoder(info, 1);
  // An `ASSERT_` macro cannot be used in a function that returns a value, so a failed build is
  // recorded here and an empty decoder is returned.
  EXPECT_TRUE(built) << (built ? "" : built.error());
  return built ? *built : FingertipDecoder{};
}

// A frame of `digest` whose point presses fz = 0.5 and whose aggregate fz is `newtons`;
// `bytes` cuts or pads the payload.
core::FingertipSensorData frame_of(std::uint32_t digest, float newtons, std::size_t bytes = 18) {
  core::FingertipSensorData d;
  d.header.timestamp_us = 1'000'000;
  d.header.seq = 7;
  d.info_digest = digest;
  // Three little-endian i16 values: 0, 0 and 50. With the scale of 0.01 the last one decodes to
  // 0.5.
  d.data = {0, 0, 0, 0, 50, 0};
  for (float v : {0.0f, 0.0f, newtons}) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    d.data.insert(d.data.end(), b, b + 4);
  }
  // 18 leaves the payload whole, 17 cuts the last byte of the aggregate's fz, and 20 appends two
  // zero bytes.
  d.data.resize(bytes);
  return d;
}

using DrainTest = sdk::testing::FedSubscriptionTest;

// Every frame has 20 joints, so a later one fits the storage of an earlier one and the address
// comparison in the test holds. The sequence number tells the frames apart.
std::vector<std::uint8_t> joint_frame_bytes(std::uint32_t seq) {
  core::JointStateFrame frame;
  frame.header.seq = seq;
  frame.num_joints = 20;
  frame.joints.resize(20);
  return core::compact_to_bytes(frame);
}

// One subscription and one result run through all the steps, because the test is about what a
// drain leaves behind for the next. Each step starts from the queue the previous one left.
TEST_F(DrainTest, TheNewestMessageStaysAndAnErrorReplacesItAndEndsTheDrain) {
  auto sub = make<core::JointStateFrame>("joint_states", 0);
  Result<core::JointStateFrame, sdk::SdkError> newest{core::JointStateFrame{}};

  for (std::uint32_t seq = 1; seq <= 3; ++seq) send(joint_frame_bytes(seq));
  ASSERT_TRUE(drain_to_newest(sub, newest));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->header.seq, 3u);
  // Kept to show below that the next message is decoded into this same buffer.
  const auto* storage = newest->joints.data();

  EXPECT_FALSE(drain_to_newest(sub, newest)) << "nothing was queued";
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->header.seq, 3u) << "an empty drain leaves the last message";

  send(joint_frame_bytes(4));
  ASSERT_TRUE(drain_to_newest(sub, newest));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->header.seq, 4u);
  EXPECT_EQ(newest->joints.data(), storage) << "a message decodes into the one before";

  // The drain takes 5, then fails on the broken message and stops there. Frame 5 is lost to the
  // error, while 6 stays queued.
  send(joint_frame_bytes(5));
  send({0xFF});  // no frame
  send(joint_frame_bytes(6));
  ASSERT_TRUE(drain_to_newest(sub, newest));
  ASSERT_FALSE(newest);
  EXPECT_EQ(newest.error().kind(), sdk::SdkError::Kind::DeserializeError);

  // What came after the error waits for the next drain, which decodes it into a frame again.
  ASSERT_TRUE(drain_to_newest(sub, newest));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->header.seq, 6u);

  // The value form: none when nothing was queued; the end of the stream as an error.
  EXPECT_FALSE(drain_to_newest(sub));
  send(joint_frame_bytes(7));
  // Closing the sender does not discard frame 7. The drain receives it, goes on to look for a
  // newer one and meets the end, which replaces it.
  tx.reset();
  auto kept = drain_to_newest(sub);
  ASSERT_TRUE(kept);
  ASSERT_FALSE(*kept) << "the end after the message replaces it";
  EXPECT_EQ(kept->error().kind(), sdk::SdkError::Kind::Disconnected);
}

// The two digests differ only in the last digit. The handler prints them as `0x` and eight padded
// lowercase digits, hence `0x0a0b0c01` in the expected warnings.
constexpr std::uint32_t kOld = 0x0A0B0C01;
constexpr std::uint32_t kNew = 0x0A0B0C02;

// Each row passes one frame to a slot whose decoder has the old digest, and lists the warnings,
// the stream state and the digest that must result. Only a refresh that both matches and decodes
// the frame may change that digest.
TEST(FingertipHandler, FramesAndDigestChangesEndLiveOrWithTheirWarning) {
  struct Row {
    const char* name;
    core::FingertipSensorData frame;
    // Also gives the expected number of refresh calls: one when a value is present, none
    // otherwise.
    std::optional<Result<FingertipDecoder, std::string>> refresh;  // none: not asked for
    const char* warnings;
    LiveState::Kind kind;
    std::uint32_t digest_after;  // the slot's decoder and geometry
  };
  const Row rows[] = {
      {"same digest", frame_of(kOld, 2.0f), std::nullopt, "", LiveState::Kind::Live, kOld},
      {"a short payload", frame_of(kOld, 2.0f, 17), std::nullopt,
       "warning: index fingertip: invalid payload: fingertip payload length 17 does not match "
       "metadata length 18\n",
       LiveState::Kind::Unavailable, kOld},
      {"refreshed", frame_of(kNew, 2.0f), decoder_of(kNew),
       "warning: index fingertip: metadata digest changed (0x0a0b0c01 -> 0x0a0b0c02)\n",
       LiveState::Kind::Live, kNew},
      {"refresh failed", frame_of(kNew, 2.0f),
       Result<FingertipDecoder, std::string>(fail(std::string("no chunk"))),
       "warning: index fingertip: metadata digest changed (0x0a0b0c01 -> 0x0a0b0c02)\n"
       "warning: index fingertip: metadata refresh failed: no chunk\n",
       LiveState::Kind::Unavailable, kOld},
      {"refreshed to a third digest", frame_of(kNew, 2.0f), decoder_of(0x0A0B0C03),
       "warning: index fingertip: metadata digest changed (0x0a0b0c01 -> 0x0a0b0c02)\n"
       "warning: index fingertip: refreshed metadata digest 0x0a0b0c03 does not match frame "
       "0x0a0b0c02\n",
       LiveState::Kind::Unavailable, kOld},
      {"refreshed but still short", frame_of(kNew, 2.0f, 20), decoder_of(kNew),
       "warning: index fingertip: metadata digest changed (0x0a0b0c01 -> 0x0a0b0c02)\n"
       "warning: index fingertip: invalid payload after metadata refresh: fingertip payload length "
       "20 does not match "
       "metadata length 18\n",
       LiveState::Kind::Unavailable, kOld},
  };
  for (const Row& row : rows) {
    // A fresh state for each row keeps a warning already given, or a frame already accepted, from
    // affecting the next.
    HandStreamState state;
    FingertipSlot& tip = state.tips[1];
    tip.decoder = decoder_of(kOld);
    // The old geometry is put in place so that a failed refresh can be seen to leave it alone.
    state.geometry[1] = fingertip_geometry(*tip.decoder);
    tip.active = true;
    tip.state.set_waiting();
    int asked = 0;
    state.refresh = [&](std::size_t finger) -> Result<FingertipDecoder, std::string> {
      ++asked;
      EXPECT_EQ(finger, 1u) << row.name;
      // A row without a refresh should not get here. If it does, the call count below fails too.
      return row.refresh ? *row.refresh : fail(std::string("not expected"));
    };
    std::string err;
    // Starts as true, so that the check below passes only if the handler itself returned false.
    bool stopped = true;
    {
      // The inner block ends the capture before the collected text is compared.
      StreamCapture capture(Stream::Stderr, err);
      stopped = handle_fingertip_result(state, 1, row.frame, LiveClock::now());
    }
    EXPECT_FALSE(stopped) << row.name;
    // The whole text is compared, so an extra, missing or reordered warning fails the row.
    EXPECT_EQ(err, row.warnings) << row.name;
    EXPECT_EQ(tip.state.kind, row.kind) << row.name;
    EXPECT_EQ(asked, row.refresh ? 1 : 0) << row.name;
    ASSERT_TRUE(tip.decoder) << row.name;
    EXPECT_EQ(tip.decoder->digest, row.digest_after) << row.name;
    ASSERT_TRUE(state.geometry[1]) << row.name;
    EXPECT_EQ(state.geometry[1]->digest, row.digest_after) << row.name;
    if (row.kind == LiveState::Kind::Live) {
      ASSERT_TRUE(tip.frame) << row.name;
      EXPECT_EQ(tip.frame->digest, row.digest_after) << row.name;
      ASSERT_EQ(tip.frame->forces.size(), 1u) << row.name;
      // Index 2 is fz: the raw 50 scaled to 0.5 for the point, and the 2.0 from the row for the
      // aggregate.
      EXPECT_FLOAT_EQ(tip.frame->forces[0][2], 0.5f) << row.name;
      EXPECT_FLOAT_EQ(tip.frame->resultant[2], 2.0f) << row.name;
      EXPECT_EQ(tip.timestamp_us, 1'000'000u) << row.name;
    } else {
      // The only frame of such a row was refused, and a refused frame must not be stored.
      EXPECT_FALSE(tip.frame) << row.name;
    }
  }
}

// The accepted frame comes first on purpose: a stream that ends after a frame turns stale, whereas
// one that never had a frame would be unavailable.
TEST(FingertipHandler, AStreamEndLeavesTheLastFrameAndStopsTheFingertip) {
  HandStreamState state;
  FingertipSlot& tip = state.tips[1];
  tip.decoder = decoder_of(kOld);
  tip.active = true;
  tip.state.set_waiting();
  std::string err;
  {
    StreamCapture capture(Stream::Stderr, err);
    EXPECT_FALSE(handle_fingertip_result(state, 1, frame_of(kOld, 1.0f), LiveClock::now()));
    EXPECT_TRUE(
        handle_fingertip_result(state, 1, fail(sdk::SdkError::stream_closed()), LiveClock::now()));
  }
  EXPECT_FALSE(tip.active);
  EXPECT_EQ(tip.state.kind, LiveState::Kind::Stale) << "it had a frame";
  EXPECT_TRUE(tip.frame);
  // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
  // wording of the error open.
  EXPECT_EQ(err.rfind("warning: index fingertip stream ended: ", 0), 0u) << err;
}

}  // namespace
}  // namespace ovix::cli::viz
