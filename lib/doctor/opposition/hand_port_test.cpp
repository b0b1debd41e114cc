#include "doctor/opposition/hand_port.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sdk/device/testing/connected_sim.hpp"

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
  EXPECT_NE(refused.error().find("mit_params expects 20 joints (flat-20), got 19"), std::string::npos) << refused.error();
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
  std::optional<core::JointStateFrame> frame;
  std::optional<core::JointDiagnosticsFrame> diag;
  for (int i = 0; i < 500 && (!frame || !diag); ++i) {
    if (!frame) {
      auto polled = (*states)->poll();
      ASSERT_TRUE(polled) << polled.error();
      frame = *polled;
    }
    if (!diag) {
      auto polled = (*diagnostics)->poll();
      ASSERT_TRUE(polled) << polled.error();
      diag = *polled;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(frame);
  ASSERT_TRUE(diag);
  EXPECT_EQ(frame->joints.size(), 20u);
  EXPECT_EQ(diag->joints.size(), 20u);

  auto stream = port->open_joint_command();
  ASSERT_TRUE(stream) << stream.error();
  JointCommands commands{};
  EXPECT_TRUE((*stream)->send(commands));
  commands[4].position = NAN;
  auto bad = (*stream)->send(commands);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("joint_command joints[4].position must be finite"), std::string::npos) << bad.error();
}

TEST(OppositionHandPort, TheSideComesFromTheSerialNumber) {
  sdk::testing::ConnectedSim left("hand2", {"--device-layer", "--sn", "ZH2J0000001"});
  ASSERT_TRUE(left.device) << left.error;
  EXPECT_EQ(open_hand_port(*left.device)->right_hand(), false);
}

}  // namespace
}  // namespace ovix::doctor::opposition
