#include "doctor/opposition/hand_port.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/device/connection.hpp"
#include "client/manager/client_manager.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "support/allocation_count.hpp"

namespace ovix::doctor::opposition {
namespace {

using std::chrono::milliseconds;

// The port over a simulated right hand: what the run reads, writes and receives goes through
// the device layer as it would against the hand.
TEST(OppositionHandPort, ReadsWritesAndFeedbackOfASimulatedHand) {
  sdk::testing::ConnectedSim sim("hand2", {"--device-layer", "--sn", "ZH2K0000001"});
  ASSERT_TRUE(sim.device) << sim.error;
  auto port = open_hand_port(*sim.device);
  EXPECT_EQ(port->serial_number(), "ZH2K0000001");
  EXPECT_EQ(port->right_hand(), true);
  EXPECT_TRUE(port->connected());

  const std::vector<std::uint8_t> modes(20, 1);
  auto wrote = port->write_control_modes(modes);
  ASSERT_TRUE(wrote) << wrote.error();
  auto read_modes = port->read_control_modes();
  ASSERT_TRUE(read_modes) << read_modes.error();
  EXPECT_EQ(*read_modes, modes);

  std::vector<float> limits(20, 1.0f);
  limits[3] = 0.5f;
  ASSERT_TRUE(port->write_effort_limits(limits));
  auto read_limits = port->read_effort_limits();
  ASSERT_TRUE(read_limits) << read_limits.error();
  ASSERT_EQ(read_limits->size(), 20u);
  EXPECT_EQ((*read_limits)[3], 0.5f);

  std::vector<MitPair> gains(20, MitPair{3.0f, 0.05f});
  gains[19] = {2.5f, 0.1f};
  auto wrote_gains = port->write_mit_params(gains);
  ASSERT_TRUE(wrote_gains) << wrote_gains.error();
  auto read_gains = port->read_mit_params();
  ASSERT_TRUE(read_gains) << read_gains.error();
  ASSERT_EQ(read_gains->size(), 20u);
  EXPECT_EQ((*read_gains)[19], (MitPair{2.5f, 0.1f}));

  // The device layer's checks come before anything is sent.
  const std::vector<MitPair> short_list(19, MitPair{3.0f, 0.05f});
  auto refused = port->write_mit_params(short_list);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("mit_params expects 20 joints (flat-20), got 19"),
            std::string::npos)
      << refused.error();
  std::vector<MitPair> negative(20, MitPair{3.0f, 0.05f});
  negative[0].kd = -1;
  EXPECT_FALSE(port->write_mit_params(negative));

  for (auto action : {&HandPort::clear_fault, &HandPort::motor_enable, &HandPort::motor_disable,
                      &HandPort::emergency_stop}) {
    auto acted = ((*port).*action)();
    EXPECT_TRUE(acted) << acted.error();
  }

  auto states = port->subscribe_joint_states();
  ASSERT_TRUE(states) << states.error();
  auto diagnostics = port->subscribe_joint_diagnostics();
  ASSERT_TRUE(diagnostics) << diagnostics.error();
  core::JointStateFrame frame;
  core::JointDiagnosticsFrame diag;
  bool got_frame = false, got_diag = false;
  for (int i = 0; i < 500 && (!got_frame || !got_diag); ++i) {
    if (!got_frame) {
      auto polled = (*states)->poll(frame);
      ASSERT_TRUE(polled) << polled.error();
      got_frame = *polled;
    }
    if (!got_diag) {
      auto polled = (*diagnostics)->poll(diag);
      ASSERT_TRUE(polled) << polled.error();
      got_diag = *polled;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(got_frame);
  ASSERT_TRUE(got_diag);
  EXPECT_EQ(frame.joints.size(), 20u);
  EXPECT_EQ(diag.joints.size(), 20u);

  auto stream = port->open_joint_command();
  ASSERT_TRUE(stream) << stream.error();
  JointCommands commands{};
  EXPECT_TRUE((*stream)->send(commands));
  commands[4].position = NAN;
  auto bad = (*stream)->send(commands);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("joint_command joints[4].position must be finite"), std::string::npos)
      << bad.error();
}

// The control tick's traffic through the SDK against a simulated hand streaming at 200 Hz:
// once the frames' lists have room, taking every queued frame of both topics and sending one
// command allocates nothing on the calling thread (the SDK's own threads are not counted).
// A command that finds the connection's socket or stream table taken by another of its sends
// (a busy machine stretches those) is handed to the SDK's own thread, which copies it: such a
// command is told apart by the connection's count of them and left out of the sum, while
// taking the frames counts in every tick. The run goes on until enough commands went straight
// out and enough frames came, however long a busy machine takes (up to a minute).
TEST(OppositionHandPort, AWarmedUpTickThroughTheSdkAllocatesNothing) {
  sdk::testing::ConnectedSim sim("hand2",
                                 {"--device-layer", "--realtime-hz", "200", "--sn", "ZH2K0000002"});
  ASSERT_TRUE(sim.device) << sim.error;
  auto port = open_hand_port(*sim.device);
  auto states = port->subscribe_joint_states();
  ASSERT_TRUE(states) << states.error();
  auto diagnostics = port->subscribe_joint_diagnostics();
  ASSERT_TRUE(diagnostics) << diagnostics.error();
  auto stream = port->open_joint_command();
  ASSERT_TRUE(stream) << stream.error();
  const client::MessageStats& stats = sim.device->connection()->connection()->stats();

  core::JointStateFrame frame;
  core::JointDiagnosticsFrame diag;
  JointCommands commands{};
  std::size_t frames = 0, diags = 0;
  std::size_t polling_allocations = 0, sending_allocations = 0;
  std::size_t straight = 0, handed_over = 0;
  // One tick: every frame queued, then one command.
  const auto tick = [&](int i) {
    const std::size_t polling = t_allocations;
    for (;;) {
      auto polled = (*states)->poll(frame);
      ASSERT_TRUE(polled) << polled.error();
      if (!*polled) break;
      ASSERT_EQ(frame.joints.size(), 20u);
      ++frames;
    }
    for (;;) {
      auto polled = (*diagnostics)->poll(diag);
      ASSERT_TRUE(polled) << polled.error();
      if (!*polled) break;
      ASSERT_EQ(diag.joints.size(), 20u);
      ++diags;
    }
    polling_allocations += t_allocations - polling;
    commands[static_cast<std::size_t>(i) % 20].position = 0.001f * static_cast<float>(i);
    const std::uint64_t handed_before = stats.publishes_handed_over.load();
    const std::size_t sending = t_allocations;
    auto sent = (*stream)->send(commands);
    const std::size_t allocated = t_allocations - sending;
    ASSERT_TRUE(sent) << sent.error();
    if (stats.publishes_handed_over.load() == handed_before) {
      sending_allocations += allocated;
      ++straight;
    } else {
      ++handed_over;
    }
  };
  // Warmed up once a frame of each topic has been taken: their lists have room then.
  for (int i = 0; i < 400 && (frames == 0 || diags == 0); ++i) {
    tick(i);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_GT(frames, 0u);
  ASSERT_GT(diags, 0u);
  frames = diags = 0;
  polling_allocations = sending_allocations = 0;
  straight = handed_over = 0;
  // 600 commands straight out: more than a block of a deque of one-byte items holds (the lock
  // of the connection's stream table is such a queue, taken for every command); 300 frames of
  // each topic, about a second and a half of the stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int i = 0; (straight < 600 || frames < 300 || diags < 300) &&
                  std::chrono::steady_clock::now() < deadline;
       ++i) {
    tick(i);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
  const std::string counts = std::to_string(frames) + " frames, " + std::to_string(diags) +
                             " diagnostics, " + std::to_string(straight) +
                             " commands straight out, " + std::to_string(handed_over) +
                             " handed over";
  EXPECT_GE(straight, 600u) << counts;
  EXPECT_GE(frames, 300u) << counts;
  EXPECT_GE(diags, 300u) << counts;
  EXPECT_LT(handed_over, straight) << "the hand-over is for a send that finds the socket taken";
  EXPECT_EQ(polling_allocations, 0u) << "taking the frames; over " << counts;
  EXPECT_EQ(sending_allocations, 0u) << "sending straight out; over " << counts;
}

}  // namespace
}  // namespace ovix::doctor::opposition
