// The glove's EMF path against the simulated glove on loopback, through the SDK manager and the
// device handle: the device's raw frames solved by `emf_poses` come back as the receiver-coil
// poses the simulator posed.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/schema/types.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "support/glove_synth/hand_synth.hpp"
#include "support/sanitizers.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

TEST(GloveEmfPoses, TheSimulatedGlovesPosesComeBackWithinHalfAMillimetre) {
  testing::ConnectedSim glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  auto poses = d.subscribe<core::EmfPoseArray>("emf_poses");
  ASSERT_TRUE(poses) << poses.error().message();
  // The simulated glove reports the left side for its default serial number.
  test::glove_synth::SynthHand hand(
      false, korvel::reroot_to_tx_base(glove::builtin_hand_urdf(HandSide::Left)).value());
  int checked = 0;
  double worst_mm = 0;
  // The first frame waits for the hand model's planes, many times slower in a sanitized build.
  const auto limit = test::kSanitized ? 120s : 10s;
  for (auto end = std::chrono::steady_clock::now() + limit; checked < 20 && std::chrono::steady_clock::now() < end;) {
    auto frame = poses->try_recv();
    if (!frame) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    ASSERT_EQ(frame->poses.size(), 5u);
    EXPECT_EQ(frame->header.frame_id, "l_hand_emf_tx");
    auto truth = hand.coil_poses(test::glove_synth::relaxed_angles(frame->header.seq, false));
    for (int f = 0; f < 5; ++f) {
      const auto& p = frame->poses[f];
      const Eigen::Vector3d got(p.pose.position[0], p.pose.position[1], p.pose.position[2]);
      const double mm = (got - truth[f].position).norm() * 1000;
      worst_mm = std::max(worst_mm, mm);
      EXPECT_LT(mm, 0.5) << "seq " << frame->header.seq << " finger " << f;
      EXPECT_GT(p.confidence, 0.99f);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 20) << "fewer than 20 emf_poses frames within " << limit.count() << " s";
  RecordProperty("worst_mm", std::to_string(worst_mm));
}

}  // namespace
}  // namespace ovix::sdk
