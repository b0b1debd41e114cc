// The second-generation hand's operations and the error-code tasks of the device layer
// against the simulated hand on loopback, connected through the SDK manager.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics_pipeline.hpp"
#include "sdk/device/hand2/diagnostics/evidence_record.hpp"
#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/logs/log_dir.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/sim/trace_hash.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

// Wraps the modes, one byte per joint in flat index order, into the encoded ControlModeVec that
// set_control_modes expects as its payload. The length is not checked here, so callers pass
// kHand2Joints entries.
std::vector<std::uint8_t> modes_payload(std::vector<std::uint8_t> modes) {
  return core::compact_to_bytes(core::ControlModeVec{std::move(modes)});
}

TEST(Hand2Device, ControlModesAreSetJointByJointAndReadBack) {
  // Declared before the hand, because the connection itself writes the read-back lines checked
  // first; a capture started later would miss them.
  client::testing::LogCapture log;
  testing::ConnectedSim hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  // The connection's read-back of the modes the hand starts in (all position).
  EXPECT_TRUE(
      log.has("[roads] control mode and parameter GETs are independent samples, not an "
              "atomic snapshot"))
      << log.all();
  // Only the start of the line is compared: it opens with thumb/S1, the joint of flat index 0, and
  // the other joints follow on the same line.
  EXPECT_TRUE(log.has_prefix("[roads] param readback sn=" + d.serial_number() +
                             " path=control_mode thumb/S1 control_mode=position"))
      << log.all();
  EXPECT_TRUE(
      log.has_prefix("[roads] param readback sn=" + d.serial_number() +
                     " path=motion_profile thumb/S1 cmd_lpf_hz=0 Hz (firmware default) thumb/S2"))
      << log.all();

  // All joints go to mode 1, which differs from the position mode they start in, so the equal
  // read-back below proves that the SET took effect. The mit_params line expected further down
  // belongs to this mode.
  auto set = set_control_modes(d, modes_payload(std::vector<std::uint8_t>(kHand2Joints, 1)));
  ASSERT_TRUE(set) << set.error().message();
  auto modes = read_control_modes(d);
  ASSERT_TRUE(modes) << modes.error().message();
  EXPECT_EQ(*modes, std::vector<std::uint8_t>(kHand2Joints, 1));
  EXPECT_TRUE(log.has_prefix("[roads] param readback sn=" + d.serial_number() +
                             " path=mit_params thumb/S1 kp=2.5 kd=0.05"))
      << log.all();
  // The flag is raised by a joint in velocity, current or an unknown mode. Neither the starting
  // position mode nor mode 1 is one of these, so it must still be down after the readings so far.
  EXPECT_FALSE(d.hand_state().mode_flag.load());

  // A mode the joint refuses is reported per joint; the other joints took theirs.
  std::vector<std::uint8_t> wanted(kHand2Joints, 2);
  // Flat index 3 is thumb/S4, the label expected in the error. The other 19 entries ask for mode
  // 2, which the hand accepts.
  wanted[3] = 9;
  auto refused = set_control_modes(d, modes_payload(wanted));
  ASSERT_FALSE(refused);
  // The error names just the joint that refused, with the answer it gave; joints that accepted are
  // not listed.
  EXPECT_EQ(refused.error().message(),
            HandError::control_mode_set_failed("thumb/S4: SET Error").message());
  modes = read_control_modes(d);
  ASSERT_TRUE(modes);
  // The batch is not all or nothing. Joint 0 has moved on to 2 although the call failed, while
  // joint 3 keeps the 1 from the first SET, so after a failure the modes may be mixed and have to
  // be read again.
  EXPECT_EQ((*modes)[0], 2);
  EXPECT_EQ((*modes)[3], 1);

  EXPECT_TRUE(require_position_mode_support(d))
      << require_position_mode_support(d).error().message();
}

TEST(Hand2Device, TheSettleAfterAMotorDisableComesFirst) {
  testing::ConnectedSim hand("hand2", {"--device-layer", "--trace"});
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  Hand2 hand2(d);
  // Taken before the disable, so the measured time covers the disable request, the settle and the
  // SET. It can only fall below kMotorDisableSettle if the SET did not wait.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(hand2.motor_disable());
  // The wait sits inside the batch SET and not in motor_disable, so this call is the one that must
  // be delayed.
  ASSERT_TRUE(set_control_modes(d, modes_payload(std::vector<std::uint8_t>(kHand2Joints, 2))));
  EXPECT_GE(std::chrono::steady_clock::now() - before, kMotorDisableSettle);
  EXPECT_TRUE(hand2.motor_enable());
  EXPECT_TRUE(hand2.clear_fault());
  EXPECT_TRUE(hand2.emergency_stop());

  // Index 19 is the last joint: with four joints per finger, 19 = 4 * 4 + 3, the fifth finger's
  // S4. Index 20 is the first one refused.
  auto joint = hand2.joint(19);
  ASSERT_TRUE(joint);
  EXPECT_EQ(joint->label, "pinky/S4");
  EXPECT_EQ(hand2.joint(20).error().message(), HandError::invalid_joint_index(20).message());

  // Mode 3 raises the mode flag and is stored as it is.
  hand2.note_control_mode(3);
  EXPECT_TRUE(d.hand_state().mode_flag.load());
  EXPECT_EQ(d.hand_state().control_mode.load(), 3);
  // 255 is stored as 254, so code that reads control_mode must not expect a noted 255 to come back
  // unchanged.
  hand2.note_control_mode(255);
  EXPECT_EQ(d.hand_state().control_mode.load(), 254);
}

TEST(Hand2Device, AJointsErrorLogIsReadFromItsNodeAndIndexTwentyAsksNothing) {
  // Every read answered 1 s late: a refused index ends at once, so it asked nothing.
  testing::ConnectedSim hand("hand2", {"--device-layer", "--get-delay-ms", "1000"});
  ASSERT_TRUE(hand.device) << hand.error;
  Hand2 hand2(*hand.device);
  // The first and the last valid index, so both ends of the mapping from index to joint node are
  // read. Each of these reads takes the full delay of 1 s.
  for (const std::uint64_t index : {std::uint64_t{0}, std::uint64_t{19}}) {
    auto log = hand2.read_joint_error_log(index);
    ASSERT_TRUE(log) << index << ": " << log.error().message();
    ASSERT_EQ(log->entries.size(), 1u) << index;
    EXPECT_EQ(log->entries[0].error_code, 0x0002);
    EXPECT_EQ(log->entries[0].timestamp_us, 1'000'000u);
  }
  // 20 is the first index out of range. The largest 64-bit value shows that the check holds over
  // the whole type, where a narrowed index or a sum such as index + 1 could wrap back into range.
  for (const std::uint64_t index : {std::uint64_t{20}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto started = std::chrono::steady_clock::now();
    auto refused = hand2.read_joint_error_log(index);
    // Half of the simulated delay: a call that had waited for even one answer would need at least
    // 1000 ms, while a purely local check stays far below 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << index;
    ASSERT_FALSE(refused) << index;
    EXPECT_EQ(refused.error().message(), HandError::invalid_joint_index(index).message());
  }
}

TEST(Hand2Device, JointListsOfTheWrongLengthAreRefused) {
  testing::ConnectedSim glove("glove");  // no hand resources at all
  ASSERT_TRUE(glove.device) << glove.error;
  // The error of the failed GET comes through with the path's name, before any count of modes can
  // matter.
  EXPECT_EQ(read_control_modes(*glove.device).error().message(), "Path not found: control_mode");
  // Joints are checked in flat order and the first failure ends the check, so the message names
  // thumb/S1 although no joint of this device has the contract path.
  EXPECT_EQ(require_position_mode_support(*glove.device).error().message(),
            "Unsupported operation: thumb/S1: the connected firmware does not support position "
            "mode; upgrade the firmware");
}

TEST(Hand2Device, AnInjectedFaultReachesTheErrorCodeLogThroughTheManager) {
  testing::ConnectedSim hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  // Component 7 is the index finger's second joint, one after node 6. It returns in the expected
  // lines as F1S2 and as the middle group of 01-07-0001, with the injected code as the last group.
  core::HmsErrorInject inject{7, 0x0001, 300};
  ASSERT_TRUE(hand.device->set_raw("hms_inject", core::compact_to_bytes(inject)));
  const std::string sn = hand.device->serial_number();
  const std::string raised =
      sn + " index_mcp_abd (F1S2) state=active error=01-07-0001(TestWarning)";
  // No second request clears the fault: the single injection has to produce both the active and
  // the cleared line.
  const std::string cleared = sn + " index_mcp_abd (F1S2) state=cleared error=01-07-0001";
  // The process's error-code writer may have been started by an earlier test for another
  // folder: the lines follow the directory set now.
  ASSERT_TRUE(set_sdk_log_dir(hand.home.path() / "logs"));
  // Checks that the path now points into this hand's home folder before the loop reads from it;
  // otherwise the loop could wait on another test's file.
  ASSERT_EQ(error_code_log_path(), hand.home.path() / "logs" / "error_codes.log");
  std::string text;
  // The cleared line is written after the active one, so finding it ends the wait for both. On a
  // timeout the last text read is kept for the failure output.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    // The lines go through a writer of their own, so they are flushed before each read; without
    // this the file could lag behind what was already logged.
    flush_error_code_log(1s);
    text = test::read_file(error_code_log_path());
    if (text.find(cleared) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(text.find(raised), std::string::npos) << text;
  EXPECT_NE(text.find(cleared), std::string::npos) << text;
}

TEST(Hand2Device, JointDiagnosticsCarryTheLinkStatisticsOfThePoll) {
  testing::ConnectedSim hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  // Subscribing comes before the wait, since try_recv below only yields frames that reach this
  // subscription.
  auto diagnostics = hand.device->subscribe<core::JointDiagnosticsFrame>("joint_diagnostics");
  ASSERT_TRUE(diagnostics) << diagnostics.error().message();
  // The poll reads the device once a second; its first reading reaches the next frames.
  std::optional<core::JointDiagnosticsFrame> frame;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    auto got = diagnostics->try_recv();
    // An age of 0xFFFF means the frame carries no link reading yet. Such early frames are skipped,
    // because their counters would say nothing about the poll.
    if (got && got->comm.age_ms != 0xFFFF) {
      frame = std::move(*got);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(frame) << "no joint diagnostics with link statistics within 5 s";
  EXPECT_EQ(frame->joints.size(), kHand2Joints);
  EXPECT_GT(frame->comm.rpc_total, 0u);
  // Far below the 0xFFFF marker and well above the one second between polls, which leaves room for
  // a slow machine.
  EXPECT_LT(frame->comm.age_ms, 5000);
}

TEST(Hand2Device, AJointsFaultCodeIsLoggedOnceWhileItsDiagnosticsAreSubscribed) {
  client::testing::LogCapture log;
  // The fault is present from the start of the simulation, so the line must come from the first
  // sight of a code and not from a change seen while subscribed.
  testing::ConnectedSim hand("hand2", {"--device-layer", "--joint-fault", "6:0x1002"});
  ASSERT_TRUE(hand.device) << hand.error;
  const std::string sn = hand.device->serial_number();
  // The subscription is needed for the log as well as for the frames: the splitter builds the
  // entries that the fault log compares only when diagnostics are wanted.
  auto diagnostics = hand.device->subscribe<core::JointDiagnosticsFrame>("joint_diagnostics");
  ASSERT_TRUE(diagnostics) << diagnostics.error().message();
  // Node 6 is the index finger's first joint.
  const std::string raised = sn + " index_S1 error=0x1002(CommTimeout) desc=";
  ASSERT_TRUE(test::wait_until([&] { return log.has_prefix(raised); }, 5s, 10ms)) << log.all();
  // Later frames with the same code log nothing more.
  std::size_t frames = 0;
  // At least five more frames must pass before the lines are counted; otherwise a single line
  // could just mean that no second frame had arrived.
  for (auto end = std::chrono::steady_clock::now() + 3s;
       frames < 5 && std::chrono::steady_clock::now() < end;) {
    if (diagnostics->try_recv()) ++frames;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(frames, 5u);
  std::size_t lines = 0;
  for (const auto& line : log.lines()) {
    // Lines of other targets are ignored, but each fault line must be an error for this joint and
    // code. A line for another joint, or a recovery, fails the test here.
    if (line.target == "ovix_sdk::fault_log") {
      EXPECT_EQ(line.level, base::log::Level::Error) << line.message;
      EXPECT_TRUE(line.message.starts_with(raised)) << line.message;
      ++lines;
    }
  }
  // Exactly one: the repeated code in the later frames is no change and adds no line.
  EXPECT_EQ(lines, 1u) << log.all();
}

TEST(Hand2Device, DiagnosticsReportsArePublishedAndRememberTheirCodes) {
  testing::ConnectedSim hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const std::string sn = hand.device->serial_number();
  auto reports = hand.device->subscribe<core::DiagnosticsFrame>("diagnostics");
  ASSERT_TRUE(reports) << reports.error().message();
  // Returns the first report the predicate accepts and drops the ones before it, or nothing after
  // 8 s. It sleeps only when the queue is empty, so a backlog is worked off without delay.
  auto next_report = [&](auto accept) -> std::optional<core::DiagnosticsFrame> {
    for (auto end = std::chrono::steady_clock::now() + 8s;
         std::chrono::steady_clock::now() < end;) {
      auto got = reports->try_recv();
      if (got && accept(*got)) return std::move(*got);
      if (!got) std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  };
  // Any report will do here; it shows that reports flow before a fault is injected, so a later
  // miss points to the fault and not to the stream.
  auto first = next_report([](const core::DiagnosticsFrame&) { return true; });
  ASSERT_TRUE(first) << "no diagnostics report within 8 s";
  EXPECT_EQ(first->serial_number, sn);
  EXPECT_FALSE(first->components.empty());

  // A fault the device reports shows as an active code of its component, and the code is
  // remembered in the device's escalation record.
  core::HmsErrorInject inject{7, 0x1002, 0};  // seen by every audience, recorded when first seen
  ASSERT_TRUE(hand.device->set_raw("hms_inject", core::compact_to_bytes(inject)));
  // The report has to list the code under component 7 and mark it active; the same code under
  // another component, or listed as inactive, is passed over.
  auto faulted = next_report([](const core::DiagnosticsFrame& f) {
    return std::any_of(
        f.components.begin(), f.components.end(), [](const core::DiagnosticsEntry& e) {
          return e.id == 7 &&
                 std::any_of(e.codes.begin(), e.codes.end(), [](const core::DiagnosticsCode& c) {
                   return c.code == 0x1002 && c.active;
                 });
        });
  });
  ASSERT_TRUE(faulted) << "the injected code never appeared";
  // The record is kept per serial number below the simulated hand's home folder, so codes of other
  // devices do not mix with this one.
  const auto record = hand.home.path() / ".ovix" / "diagnostics" / sn / "escalation.json";
  std::string text;
  // The file stores codes in decimal: 0x1002 is 4096 + 2 = 4098. It is polled because the record
  // need not be on disk yet when the report arrives.
  for (auto end = std::chrono::steady_clock::now() + 3s;
       text.find("\"code\": 4098") == std::string::npos && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    // The record may not exist during the first rounds; the text then stays empty and the loop
    // goes on.
    if (std::filesystem::exists(record)) text = test::read_file(record);
  }
  EXPECT_NE(text.find("\"component\": 7"), std::string::npos) << text;
  EXPECT_NE(text.find("\"code\": 4098"), std::string::npos) << text;
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos) << text;
}

TEST(Hand2Device, BrokenFaultFramesAreDroppedWithTheirLineAndTheTasksGoOn) {
  client::testing::LogCapture log;
  // The simulation mixes undecodable frames into both fault streams, so each task must survive its
  // own bad frames while good ones continue.
  testing::ConnectedSim hand("hand2", {"--device-layer", "--broken-fault-frames"});
  ASSERT_TRUE(hand.device) << hand.error;
  auto reports = hand.device->subscribe<core::DiagnosticsFrame>("diagnostics");
  ASSERT_TRUE(reports) << reports.error().message();
  core::HmsErrorInject inject{7, 0x0001, 300};
  ASSERT_TRUE(hand.device->set_raw("hms_inject", core::compact_to_bytes(inject)));
  const std::string sn = hand.device->serial_number();
  const std::string raised =
      sn + " index_mcp_abd (F1S2) state=active error=01-07-0001(TestWarning)";
  const std::string cleared = sn + " index_mcp_abd (F1S2) state=cleared error=01-07-0001";
  // Looks for the text anywhere in a message, not just at its start, so whatever stands before it
  // does not matter.
  auto logged = [&](std::string_view part) {
    const auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
  };
  std::string text;
  std::size_t reports_seen = 0;
  // Ends early only when three things have happened: the fault was logged as cleared, three
  // reports arrived and a broken diag_frame was met. Each round first empties the report queue so
  // that the count keeps up.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    while (reports->try_recv()) ++reports_seen;
    flush_error_code_log(1s);
    text = test::read_file(error_code_log_path());
    if (text.find(cleared) != std::string::npos && reports_seen >= 3 &&
        logged("diag_frame frame decode failed (3 bytes)")) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Both tasks met broken frames, logged each, and went on with the next ones.
  EXPECT_TRUE(logged("hms_codes frame decode failed (3 bytes)")) << log.all();
  EXPECT_TRUE(logged("diag_frame frame decode failed (3 bytes)")) << log.all();
  EXPECT_NE(text.find(raised), std::string::npos) << text;
  EXPECT_NE(text.find(cleared), std::string::npos) << text;
  // Several reports, together with the decode failure logged above, show that a broken frame ends
  // neither the task nor the subscription.
  EXPECT_GE(reports_seen, 3u);
}

TEST(Hand2Device, JointCommandsAreValidatedThenSentInSequence) {
  testing::ConnectedSim hand("hand2", {"--device-layer", "--trace"});
  ASSERT_TRUE(hand.device) << hand.error;
  auto publisher = open_joint_command(*hand.device);
  ASSERT_TRUE(publisher) << publisher.error().message();
  std::array<core::JointCommand, kHand2Joints> joints{};
  // One value other than the default, so that the traced hash depends on the joints' content and
  // not just on an empty command.
  joints[5].position = 0.5f;
  // Rebuilds the frame the hand should receive and returns the trace text for its length and FNV
  // hash. A match therefore checks the sequence number and every joint value at once, without
  // decoding anything on the simulated side.
  auto frame_trace = [&](std::uint32_t seq) {
    core::JointCommandFrame frame;
    frame.seq = seq;
    frame.joints = joints;
    const auto bytes = core::compact_to_bytes(frame);
    return fmt::format(R"("len":{},"fnv":{},"known":true)", bytes.size(), sim::fnv1a(bytes));
  };
  ASSERT_TRUE((*publisher)->send_joint_command(joints));
  EXPECT_TRUE(hand.sim.wait_for(frame_trace(0), 3s));

  // The bad value goes into a copy, because frame_trace reads joints by reference and the last
  // command must still match it.
  auto bad = joints;
  bad[2].velocity = std::numeric_limits<float>::infinity();
  auto refused = (*publisher)->send_joint_command(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            HandError::invalid_parameter(
                "joint_command joints[2].velocity must be finite (no NaN/Infinity), got inf")
                .message());
  // The refused command took no sequence number.
  ASSERT_TRUE((*publisher)->send_joint_command(joints));
  // Sequence 1 follows directly on 0. Had validation come after the counter was advanced, this
  // frame would carry 2 and its hash would differ.
  EXPECT_TRUE(hand.sim.wait_for(frame_trace(1), 3s));
}

TEST(Hand2Device, DiagnosticsDetailIsReadThroughTheHandle) {
  testing::ConnectedSim hand("hand2");
  ASSERT_TRUE(hand.device) << hand.error;
  const OvixDevice& d = *hand.device;
  // The diagnostics task's first report is the detail's frame.
  ASSERT_TRUE(test::wait_until(
      [&] { return latest_hand2_diagnostics(d.serial_number()).has_value(); }, 5s, 20ms));

  // Joins the failed items into one text, so that comparing with an empty string prints each item
  // and its reason when a read went wrong.
  auto failures_of = [](const DiagnosticsDetail& detail) {
    std::string out;
    for (const auto& f : detail.failures) out += f.item + ": " + f.reason + "\n";
    return out;
  };
  // Checks that each joint's part was really filled, with link diagnostics and an error log, and
  // returns the ids in the order of the detail.
  auto joint_ids = [](const DiagnosticsDetail& detail) {
    std::vector<unsigned> ids;
    for (const auto& j : detail.joints) {
      EXPECT_FALSE(j.offline) << unsigned(j.component_id);
      EXPECT_TRUE(j.rs485_diagnostics && !j.rs485_diagnostics->empty()) << unsigned(j.component_id);
      EXPECT_TRUE(j.error_log) << unsigned(j.component_id);
      ids.push_back(j.component_id);
    }
    return ids;
  };
  // The node ids of all joints in flat index order; the comparison below is sensitive to that
  // order.
  std::vector<unsigned> every_joint;
  for (std::size_t j = 0; j < kHand2Joints; ++j) every_joint.push_back(nid_of_joint(j));

  // One request and the sections it must fill. No component stands for the whole hand; otherwise
  // only the sections that concern the given id may be present, so a superfluous read fails as
  // much as a missing one.
  struct Case {
    std::optional<std::uint8_t> component;
    bool frame_and_host, hand_communication, bus, snapshots, upgrade_count;
    std::vector<unsigned> joints;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true, true, true, true, true, every_joint},
           {7, false, false, true, true, false, {7}},
           {10, false, false, true, false, false, {}},  // a fingertip
           {31, false, true, true, true, false, {}},    // a bus
           {0, false, false, false, false, true, {}},   // the board
           {99, true, false, false, false, false, {}},  // the host link
       }) {
    // -1 stands for the request without a component, as 0 is already the board's id.
    SCOPED_TRACE(c.component ? int(*c.component) : -1);
    const DiagnosticsDetail detail = collect_diagnostics_detail(d, c.component);
    EXPECT_EQ(detail.serial_number, d.serial_number());
    // A section left out on purpose is not a failure: the list has to be empty for narrow requests
    // too.
    EXPECT_EQ(failures_of(detail), "");
    EXPECT_FALSE(detail.offline);
    EXPECT_EQ(detail.frame.has_value(), c.frame_and_host);
    EXPECT_EQ(detail.host.has_value(), c.frame_and_host);
    if (detail.host) {
      EXPECT_TRUE(detail.host->connected);
      EXPECT_GT(detail.host->requests, 0u);
    }
    EXPECT_EQ(detail.hand_communication.has_value(), c.hand_communication);
    EXPECT_EQ(detail.bus_response.has_value(), c.bus);
    EXPECT_EQ(detail.snapshots.has_value(), c.snapshots);
    EXPECT_EQ(detail.upgrade_count.has_value(), c.upgrade_count);
    EXPECT_EQ(joint_ids(detail), c.joints);
  }

  // An id that belongs to nothing still returns a detail; the refusal is its single failure entry,
  // under the item "component".
  const DiagnosticsDetail unknown = collect_diagnostics_detail(d, 50);
  EXPECT_EQ(failures_of(unknown), "component: no component with id 50\n");
}

TEST(Hand2Device, ARedCodeKeepsEvidenceUnlessSwitchedOff) {
  // The round with TRUE, in capitals, must keep no evidence; the other round must save some.
  for (const char* disable : {"", "TRUE"}) {
    SCOPED_TRACE(disable);
    // Set before the hand connects, so that the switch is in place from the first moment of the
    // connection. The log capture and the hand are new in each round, so a line from the first
    // cannot satisfy the second.
    test::ScopedEnv env("OVIX_DIAGNOSTICS_EVIDENCE_DISABLE", std::string(disable));
    client::testing::LogCapture log;
    testing::ConnectedSim hand("hand2");
    ASSERT_TRUE(hand.device) << hand.error;
    const std::string sn = hand.device->serial_number();
    core::HmsErrorInject inject{7, 0x1002, 0};  // CommTimeout: a red code
    ASSERT_TRUE(hand.device->set_raw("hms_inject", core::compact_to_bytes(inject)));
    const std::string saved = sn + " diagnostics evidence saved (";
    // The wait for something that must not happen always runs its full time, so it is kept to 3 s;
    // the wait for the saved line gets 8 s but ends as soon as the line appears.
    const bool kept =
        test::wait_until([&] { return log.has_prefix(saved); }, *disable ? 3s : 8s, 20ms);
    const auto dir = evidence_dir(sn);
    // Evidence has to land below this hand's own home folder; otherwise the checks on existence
    // would look at files from elsewhere.
    EXPECT_TRUE(dir.string().starts_with(hand.home.path().string())) << dir;
    if (*disable) {
      EXPECT_FALSE(kept) << log.all();
      // With the switch set, not even the folder is created.
      EXPECT_FALSE(std::filesystem::exists(dir));
    } else {
      ASSERT_TRUE(kept) << log.all();
      ASSERT_TRUE(std::filesystem::exists(dir));
      EXPECT_FALSE(std::filesystem::is_empty(dir));
    }
  }
}

}  // namespace
}  // namespace ovix::sdk
