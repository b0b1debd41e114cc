/*
 * Encoded messages go into the splitter and the image handler, and the results are decoded again
 * and compared field by field. The splitter tests ask for each output alone and both together,
 * then look at buffer reuse and at the per-joint fault memory tied to the diagnostics channel. The
 * fault log tests carry one state array from frame to frame and compare the captured log lines, so
 * the order of their frames matters. The image test feeds numbered chunks to a single handler,
 * whose image counter and partial image carry over from call to call.
 */
#include "sdk/device/hand2/hand2_handlers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "core/catalog/fault_codes.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/fingertip.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "support/allocation_count.hpp"

namespace ovix::sdk {
namespace {

// Builds a frame with the two ends of the joint range: node 1 is joint 0, and node 24 is joint 19
// (23 / 5 * 4 + 23 % 5). The readings are exact in binary floating point, so the tests can compare
// them with ==.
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
  // Index 19 belongs to node 24, the second entry of the frame. Finding 97 and 4 in diag.joints[1]
  // therefore shows that the statistics are looked up by joint index and not by position in the
  // frame.
  comm.joints[19] = {97, 4};
  comm.summary.e2e_lost = 9;
  RealtimeStreamSplitter splitter([&] { return comm; });
  const auto payload = core::compact_to_bytes(realtime(3));

  // A null channel means that no diagnostics are wanted.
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

  // Only the address of this variable matters: it stands for the identity of an open channel.
  int channel = 0;
  auto diagnostics_only = splitter.split(payload, false, &channel);
  EXPECT_FALSE(diagnostics_only.joint_states);
  ASSERT_TRUE(diagnostics_only.joint_diagnostics);
  auto diag = core::compact_decode<core::JointDiagnosticsFrame>(*diagnostics_only.joint_diagnostics)
                  .value();
  ASSERT_EQ(diag.joints.size(), 2u);
  EXPECT_EQ(diag.joints[1].comm_response_rate_pct, 97);
  EXPECT_EQ(diag.joints[1].comm_timeout_total, 4u);
  EXPECT_EQ(diag.joints[0].error_code_current, 0x2002);
  EXPECT_EQ(diag.comm.e2e_lost, 9u);

  const std::uint8_t junk[] = {0xFF};
  // Both outputs are asked for here, so their absence comes from the failed decoding alone.
  auto none = splitter.split(junk, true, &channel);
  EXPECT_FALSE(none.joint_states);
  EXPECT_FALSE(none.joint_diagnostics);
}

TEST(RealtimeSplit, SplitsInItsOwnStorageOnceItsSubscribersGiveTheBuffersBack) {
  RealtimeStreamSplitter splitter([] { return HandCommSnapshot{}; });
  // A long frame and a short one in turn: a buffer filled again holds the new frame alone.
  auto long_frame = realtime(7);
  // Adds nodes 2 to 20, which makes 21 entries with nodes 1 and 24. Nodes 5, 10, 15 and 20 are
  // fingertip nodes, so the counts expected below also show that the splitter keeps entries that
  // are not joints.
  for (std::uint8_t nid = 2; nid <= 20; ++nid) {
    // push_back accepts a reference to an element of the same vector, even when it has to
    // reallocate.
    long_frame.joints.push_back(long_frame.joints.front());
    long_frame.joints.back().nid = nid;
  }
  long_frame.num_joints = static_cast<std::uint8_t>(long_frame.joints.size());
  const std::vector<std::uint8_t> payloads[] = {core::compact_to_bytes(long_frame),
                                                core::compact_to_bytes(realtime(8))};
  int channel = 0;
  auto split = [&](std::size_t i) {
    // `out` holds the buffers until the end of the round; its destruction lets the next split use
    // them again.
    auto out = splitter.split(payloads[i % 2], true, &channel);
    const auto states = core::compact_decode<core::JointStateFrame>(*out.joint_states).value();
    const auto diag =
        core::compact_decode<core::JointDiagnosticsFrame>(*out.joint_diagnostics).value();
    const std::size_t joints = i % 2 == 0 ? 21 : 2;
    EXPECT_EQ(states.header.seq, i % 2 == 0 ? 7u : 8u);
    EXPECT_EQ(states.joints.size(), joints);
    EXPECT_EQ(diag.joints.size(), joints);
    EXPECT_EQ(out.diagnostics_entries.size(), joints);
    // Encoding the decoded frame again gives its exact length, so a tail left over from the longer
    // frame would make the two differ.
    EXPECT_EQ(*out.joint_states, core::compact_to_bytes(states)) << "nothing after the frame";
  };
  // Four rounds run each payload twice, which gives the buffers room for the long frame before
  // anything is counted.
  for (std::size_t i = 0; i < 4; ++i) split(i);

  // The checks' decoding allocates; the splits alone, after the first rounds, do not.
  const std::size_t before = t_allocations;
  // Starting at 4 keeps the alternation going: even rounds split the long frame, odd rounds the
  // short one.
  for (std::size_t i = 4; i < 104; ++i) {
    auto out = splitter.split(payloads[i % 2], true, &channel);
    ASSERT_TRUE(out.joint_states && out.joint_diagnostics);
  }
  EXPECT_EQ(t_allocations - before, 0u);
  // Checks the contents once more, now that the buffers have been reused a hundred times.
  for (std::size_t i = 104; i < 108; ++i) split(i);
}

TEST(RealtimeSplit, NewDiagnosticsChannelForgetsPreviousFaults) {
  // Calling an empty std::function throws, so the test also needs diagnostics to be built without
  // a source of link statistics.
  RealtimeStreamSplitter splitter(nullptr);
  const auto payload = core::compact_to_bytes(realtime(1));
  int first = 0, second = 0;
  splitter.split(payload, false, &first);
  // The fault is planted by hand on joint 3, which the frame does not contain, so only a reset by
  // the splitter can change it.
  splitter.fault_states()[3] = {1, 0x2002};
  splitter.split(payload, false, &first);
  EXPECT_EQ(splitter.fault_states()[3].known, 1);
  // Another address counts as a new channel, although the payload is the same.
  splitter.split(payload, false, &second);
  EXPECT_EQ(splitter.fault_states()[3].known, 0);
}

// The fault log's lines for one frame of (node id, current code) pairs, as "level message".
std::vector<std::string> fault_lines(std::array<JointFaultState, 20>& states,
                                     std::vector<std::pair<std::uint8_t, std::uint16_t>> joints) {
  // The capture has to exist before the update below writes its lines.
  client::testing::LogCapture log;
  std::vector<core::JointDiagnosticsEntry> entries;
  for (auto [nid, code] : joints) {
    core::JointDiagnosticsEntry e;
    e.nid = nid;
    e.error_code_current = code;
    entries.push_back(e);
  }
  // `states` is the caller's array, so the next call compares against the codes of this frame.
  update_hand2_fault_log(states, "HND-0042", entries);
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.target != "ovix_sdk::fault_log") continue;
    out.push_back(std::string(base::log::level_name(line.level)) + " " + line.message);
  }
  return out;
}

TEST(FaultLog, RaisesChangesAndClearingsOfEachJointInJointOrder) {
  const std::string approaching =
      "warn HND-0042 thumb_S2 error=0x0002(TemperatureApproaching) desc=Temperature approaching "
      "the "
      "limit cause=The chip temperature has exceeded 90% of its configured upper limit. "
      "resolution=Reduce the load and allow the device to cool. The warning clears automatically "
      "after the temperature falls. clear_policy=AutoClear";
  // The texts of this code come from the catalog, while the other two expected lines are spelled
  // out in full.
  const core::FaultCodeInfo* timeout = core::find_hand_fault_code(0x1002);
  ASSERT_NE(timeout, nullptr);
  const std::string comm_timeout = fmt::format(
      "error HND-0042 pinky_S4 error=0x1002(CommTimeout) desc={} cause={} resolution={} "
      "clear_policy={}",
      timeout->title_en, timeout->cause_en, timeout->remedy_en, timeout->clear_policy);
  const std::string unknown =
      "error HND-0042 thumb_S2 error=0x0FFF(Unknown) desc=Unknown device fault code cause=Cause "
      "information is unavailable resolution=Check the device error-code reference or contact "
      "technical support with this code clear_policy=Unknown";

  // One array serves all the steps, so each step starts from the codes the earlier ones left.
  // Joint 19 is missing from the three steps before the clearings, yet its clearing still names
  // 0x1002.
  std::array<JointFaultState, 20> states{};
  struct Step {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> joints;  // node id, code
    std::vector<std::string> lines;
  };
  // Node 2 is joint 1 (thumb_S2), node 24 joint 19 (pinky_S4); node 5 is a fingertip.
  const std::vector<Step> steps{
      {"all clear at first", {{2, 0}, {24, 0}}, {}},
      {"two raises, in joint order", {{24, 0x1002}, {2, 0x0002}}, {approaching, comm_timeout}},
      {"the same codes again", {{2, 0x0002}, {24, 0x1002}}, {}},
      {"a joint missing from the frame keeps its code", {{2, 0x0002}}, {}},
      {"a changed code is a raise of the new one", {{2, 0x0FFF}}, {unknown}},
      {"the last entry of a joint counts", {{2, 0}, {2, 0x0FFF}, {5, 0x0002}}, {}},
      {"clearings name the code that cleared",
       {{2, 0}, {24, 0}},
       {"info HND-0042 thumb_S2 recovered error=0x0FFF(Unknown)",
        "info HND-0042 pinky_S4 recovered error=0x1002(CommTimeout)"}},
      {"nothing to clear twice", {{2, 0}, {24, 0}}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(fault_lines(states, step.joints), step.lines);
  }
  // Node 5 did appear in a frame. Taking node id minus one as the index would have marked joint 4
  // as known, which the next check rules out.
  EXPECT_EQ(states[1].known, 1);
  EXPECT_EQ(states[4].known, 0);  // joint 4 was never in a frame
}

TEST(FaultLog, AnUnknownPreviousCodeIsNotCleared) {
  std::array<JointFaultState, 20> states{};
  states[1] = {0, 0x1002};  // forgotten when the diagnostics channel changed
  // The old code is still in the entry, but with `known` at 0 it must not produce a "recovered"
  // line. The frame is recorded all the same.
  EXPECT_EQ(fault_lines(states, {{2, 0}}), std::vector<std::string>{});
  EXPECT_EQ(states[1].known, 1);
  EXPECT_EQ(states[1].previous_code, 0);
  states[1] = {0, 0x1002};
  // The current code equals the stored one, yet it is logged as a raise because the stored one
  // does not count as known.
  const auto raised = fault_lines(states, {{2, 0x1002}});
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_TRUE(raised[0].starts_with("error HND-0042 thumb_S2 error=0x1002(CommTimeout) desc="))
      << raised[0];
}

// The timestamp follows the sequence number (chunk 41 carries 541), so an image's timestamp tells
// which chunk it came from.
std::vector<std::uint8_t> chunk(std::uint32_t seq, std::vector<std::uint8_t> data) {
  core::FingertipSensorData d;
  d.header.seq = seq;
  d.header.timestamp_us = 500 + seq;
  d.data = std::move(data);
  return core::compact_to_bytes(d);
}

TEST(FingertipImageHandler, PublishesNumberedImagesWithTheirSize) {
  FingertipImageHandler handler("FT-UNIT", "index");
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x20,
                                          0x00, 0x30, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
  // The first 9 of the 17 bytes are not a whole image, so nothing is returned yet.
  EXPECT_FALSE(handler.on_message(chunk(40, {jpeg.begin(), jpeg.begin() + 9})));
  auto first = handler.on_message(chunk(41, {jpeg.begin() + 9, jpeg.end()}));
  ASSERT_TRUE(first);
  auto image = core::compact_decode<core::FingertipImage>(*first).value();
  // Images are numbered from 0 by the handler, independently of the chunk numbers 40 and 41.
  EXPECT_EQ(image.header.seq, 0u);
  // 500 + 41: the image takes the timestamp of the chunk that completed it.
  EXPECT_EQ(image.header.timestamp_us, 541u);
  EXPECT_EQ(image.width, 0x30);
  EXPECT_EQ(image.height, 0x20);
  EXPECT_EQ(image.format, "jpeg");
  EXPECT_EQ(image.data, jpeg);

  // A single chunk may hold a whole image.
  auto second = handler.on_message(chunk(42, jpeg));
  ASSERT_TRUE(second);
  EXPECT_EQ(core::compact_decode<core::FingertipImage>(*second).value().header.seq, 1u);

  // A lag drops the partial image; garbage is skipped.
  EXPECT_FALSE(handler.on_message(chunk(43, {jpeg.begin(), jpeg.begin() + 5})));
  // Three lost messages account for 44, 45 and 46, so the next chunk is 47. Its bytes would
  // complete the image if the five from chunk 43 had been kept.
  handler.on_lag(3);
  EXPECT_FALSE(handler.on_message(chunk(47, {jpeg.begin() + 5, jpeg.end()})));
  const std::uint8_t junk[] = {0x80};
  EXPECT_FALSE(handler.on_message(junk));
  // Neither the dropped image nor the undecodable chunk advances the count.
  EXPECT_EQ(handler.images(), 2u);
}

}  // namespace
}  // namespace ovix::sdk
