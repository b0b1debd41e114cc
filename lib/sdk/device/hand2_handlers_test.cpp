/*
 * Checks both handlers by encoding input messages, passing them through and decoding what comes
 * back. The splitter tests cover each output alone, the lookup of communication figures by joint
 * and the reset of fault records on a channel change. The image test runs one handler through a
 * split image, a whole one, a lag and garbage, so its steps depend on each other's sequence
 * numbers and counter.
 */
#include "sdk/device/hand2_handlers.hpp"

#include <gtest/gtest.h>

#include "core/compact/compact.hpp"
#include "core/schema/types/fingertip.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"

namespace ovix::sdk {
namespace {

// Entry `b` is a copy of `a` with another nid and position, so velocity, effort, current and error
// code are equal in both.
core::RealtimeStreamFrame realtime(std::uint32_t seq) {
  core::RealtimeStreamFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = 1000 + seq;
  f.num_joints = 2;
  core::RealtimeStreamEntry a;
  a.nid = 1;
  a.pos_rad_jnt_fb = 0.5f;
  a.vel_rad_s_jnt_fb = -1;
  a.effort = 2;
  a.current = 3;
  a.error_code_current = 0x2002;
  core::RealtimeStreamEntry b = a;
  b.nid = 24;
  b.pos_rad_jnt_fb = 0.25f;
  f.joints = {a, b};
  return f;
}

TEST(RealtimeSplit, EachOutputOnItsOwn) {
  HandCommSnapshot comm;
  // Slot 19 is the joint index of nid 24, the second entry of the frame, so the 97 and the 4 must
  // turn up in `diag.joints[1]`.
  comm.joints[19] = {97, 4};
  comm.summary.e2e_lost = 9;
  RealtimeStreamSplitter splitter([&] { return comm; });
  const auto payload = core::compact_to_bytes(realtime(3));

  auto states_only = splitter.split(payload, true, nullptr);
  ASSERT_TRUE(states_only.joint_states);
  EXPECT_FALSE(states_only.joint_diagnostics);
  auto states = core::compact_decode<core::JointStateFrame>(*states_only.joint_states).value();
  EXPECT_EQ(states.header.seq, 3u);
  EXPECT_EQ(states.num_joints, 2);
  ASSERT_EQ(states.joints.size(), 2u);
  EXPECT_EQ(states.joints[1].nid, 24);
  EXPECT_EQ(states.joints[1].position, 0.25f);
  EXPECT_EQ(states.joints[0].velocity, -1.0f);

  // Only the address of `channel` matters; its value is not read.
  int channel = 0;
  auto diagnostics_only = splitter.split(payload, false, &channel);
  EXPECT_FALSE(diagnostics_only.joint_states);
  ASSERT_TRUE(diagnostics_only.joint_diagnostics);
  auto diag =
      core::compact_decode<core::JointDiagnosticsFrame>(*diagnostics_only.joint_diagnostics).value();
  ASSERT_EQ(diag.joints.size(), 2u);
  EXPECT_EQ(diag.joints[1].comm_response_rate_pct, 97);
  EXPECT_EQ(diag.joints[1].comm_timeout_total, 4u);
  EXPECT_EQ(diag.joints[0].error_code_current, 0x2002);
  EXPECT_EQ(diag.comm.e2e_lost, 9u);

  const std::uint8_t junk[] = {0xFF};
  // Both outputs are requested here, so their absence comes from the failed decode.
  auto none = splitter.split(junk, true, &channel);
  EXPECT_FALSE(none.joint_states);
  EXPECT_FALSE(none.joint_diagnostics);
}

TEST(RealtimeSplit, NewDiagnosticsChannelForgetsPreviousFaults) {
  RealtimeStreamSplitter splitter(nullptr);
  const auto payload = core::compact_to_bytes(realtime(1));
  int first = 0, second = 0;
  splitter.split(payload, false, &first);
  // The record is written by hand, since `split` itself only clears `known`. The next call on the
  // same channel must keep it, and the one on `second` must clear it.
  splitter.fault_states()[3] = {1, 0x2002};
  splitter.split(payload, false, &first);
  EXPECT_EQ(splitter.fault_states()[3].known, 1);
  splitter.split(payload, false, &second);
  EXPECT_EQ(splitter.fault_states()[3].known, 0);
}

// The timestamp is derived from the seq, so a test can tell which chunk an image's header came
// from.
std::vector<std::uint8_t> chunk(std::uint32_t seq, std::vector<std::uint8_t> data) {
  core::FingertipSensorData d;
  d.header.seq = seq;
  d.header.timestamp_us = 500 + seq;
  d.data = std::move(data);
  return core::compact_to_bytes(d);
}

TEST(FingertipImageHandler, PublishesNumberedImagesWithTheirSize) {
  FingertipImageHandler handler("index");
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x20,
                                          0x00, 0x30, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
  // The cut after nine bytes falls between the 0x20 and the 0x30 expected below as height and
  // width, so the size can only come from the joined image.
  EXPECT_FALSE(handler.on_message(chunk(40, {jpeg.begin(), jpeg.begin() + 9})));
  auto first = handler.on_message(chunk(41, {jpeg.begin() + 9, jpeg.end()}));
  ASSERT_TRUE(first);
  auto image = core::compact_decode<core::FingertipImage>(*first).value();
  EXPECT_EQ(image.header.seq, 0u);
  // 541 is 500 + 41: the time is that of the chunk that completed the image, while the seq is the
  // handler's own and starts at 0.
  EXPECT_EQ(image.header.timestamp_us, 541u);
  EXPECT_EQ(image.width, 0x30);
  EXPECT_EQ(image.height, 0x20);
  EXPECT_EQ(image.format, "jpeg");
  EXPECT_EQ(image.data, jpeg);

  // One chunk can hold a whole image; seq 42 follows 41, so there is no gap either.
  auto second = handler.on_message(chunk(42, jpeg));
  ASSERT_TRUE(second);
  EXPECT_EQ(core::compact_decode<core::FingertipImage>(*second).value().header.seq, 1u);

  // A lag drops the partial image; garbage is skipped.
  EXPECT_FALSE(handler.on_message(chunk(43, {jpeg.begin(), jpeg.begin() + 5})));
  handler.on_lag(3);
  // Seq 47 follows the three lost chunks, 44 to 46. Its bytes are exactly the missing rest of the
  // image, so an assembler that had kept the first five would return one here.
  EXPECT_FALSE(handler.on_message(chunk(47, {jpeg.begin() + 5, jpeg.end()})));
  const std::uint8_t junk[] = {0x80};
  EXPECT_FALSE(handler.on_message(junk));
  // Neither the dropped pieces nor the garbage advanced the count.
  EXPECT_EQ(handler.images(), 2u);
}

}  // namespace
}  // namespace ovix::sdk
