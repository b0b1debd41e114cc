// The second-generation hand's fingertip tactile operations against the simulated hand on
// loopback, connected through the SDK manager.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/testing/connected_sim.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

/// The simulator's lines up to the first that contains `needle` (none read after it); empty
/// when no such line comes within `timeout`.
std::vector<std::string> lines_until(test::SimDevice& sim, const std::string& needle,
                                     std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    auto line = sim.read_line(left);
    if (!line) return {};
    lines.push_back(*line);
    if (line->find(needle) != std::string::npos) return lines;
  }
}

bool contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(Hand2TactileDevice, ModulesAreQueriedAndCalibratedAndAnOfflineOneIsNamed) {
  testing::ConnectedSim sim("hand2", {"--device-layer", "--trace", "--tactile-offline", "ring"});
  ASSERT_TRUE(sim.device) << sim.error;
  Hand2 hand(*sim.device);

  auto online = hand.tactile_online();
  ASSERT_TRUE(online) << online.error().message();
  EXPECT_EQ(*online, (std::array<bool, 5>{true, true, true, false, true}));

  // The thumb carries the thumb model; nothing calibrates yet. The answer was pending first.
  const auto asked = std::chrono::steady_clock::now();
  auto thumb = hand.query_tactile_status(Finger::Thumb);
  ASSERT_TRUE(thumb) << thumb.error().message();
  EXPECT_EQ(*thumb, (TactileStatus{1, 0}));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 40ms);

  // A zero calibration shows in the module's state.
  ASSERT_TRUE(hand.calibrate_fingertip_tactile(Finger::Index));
  auto index = hand.query_tactile_status(Finger::Index);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, (TactileStatus{0, 1}));

  const std::string ring_offline = HandError::tactile_offline("ring").message();
  auto ring = hand.calibrate_fingertip_tactile(Finger::Ring);
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error().message(), ring_offline);
  auto ring_status = hand.query_tactile_status(Finger::Ring);
  ASSERT_FALSE(ring_status);
  EXPECT_EQ(ring_status.error().message(), ring_offline);

  // All fingers in order: the ring's failure ends it before the pinky.
  ASSERT_TRUE(!lines_until(sim.sim, R"({"tactile_query_status":"index"})", 5s).empty());
  auto all = hand.calibrate_all_fingertip_tactile();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), ring_offline);
  // A request after it marks the end of what the calibration sent.
  ASSERT_TRUE(hand.query_tactile_status(Finger::Pinky));
  const auto sent = lines_until(sim.sim, R"({"tactile_query_status":"pinky"})", 5s);
  ASSERT_FALSE(sent.empty());
  for (const char* finger : {"thumb", "index", "middle"}) {
    EXPECT_TRUE(contains(sent, std::string(R"({"tactile_calibrate":")") + finger + "\"}"))
        << finger;
  }
  EXPECT_FALSE(contains(sent, R"({"tactile_calibrate":"pinky"})"));
}

TEST(Hand2TactileDevice, WithoutTheTactileMaskTheNodeMaskTells) {
  testing::ConnectedSim sim("hand2", {"--device-layer", "--no-tactile-online", "--tactile-offline",
                                      "thumb", "--tactile-offline", "pinky"});
  ASSERT_TRUE(sim.device) << sim.error;
  ASSERT_FALSE(sim.device->find_resource("tactile_online"));
  auto online = Hand2(*sim.device).tactile_online();
  ASSERT_TRUE(online) << online.error().message();
  EXPECT_EQ(*online, (std::array<bool, 5>{false, true, true, true, false}));
}

TEST(Hand2TactileDevice, AnAnswerThatStaysPendingEndsTheQueryAfterFiftyReads) {
  testing::ConnectedSim sim("hand2", {"--device-layer", "--tactile-pending-ms", "60000"});
  ASSERT_TRUE(sim.device) << sim.error;
  const auto asked = std::chrono::steady_clock::now();
  auto status = Hand2(*sim.device).query_tactile_status(Finger::Middle);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "tactile status query timed out (state stayed Pending)");
  // 49 waits of 20 ms between the 50 reads.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 49 * kTactileStatusPoll);
}

TEST(Hand2TactileDevice, AGloveHasNoFingertipModules) {
  testing::ConnectedSim sim("glove");
  ASSERT_TRUE(sim.device) << sim.error;
  Hand2 glove(*sim.device);
  EXPECT_EQ(glove.tactile_online().error().message(), "sdk error: Path not found: node_online");
  EXPECT_EQ(glove.calibrate_fingertip_tactile(Finger::Thumb).error().message(),
            "sdk error: Path not found: thumb/tactile/tactile_calibrate");
}

}  // namespace
}  // namespace ovix::sdk
