// The glove's joint-angle path against the simulated glove on loopback, through the SDK manager
// and the device handle: `hand_joint_angles` gives back the angles the simulator posed, and
// `hand_skeleton` and `tip_poses` follow its solutions.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "core/schema/types.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "support/glove_synth/hand_synth.hpp"
#include "support/sanitizers.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

TEST(GloveJointAngles, TheSimulatedGlovesAnglesSkeletonAndTipsComeBack) {
  testing::ConnectedSim glove("glove");
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  auto angles = d.subscribe<core::HandJointAngles>("hand_joint_angles");
  ASSERT_TRUE(angles) << angles.error().message();
  auto skeleton = d.subscribe<core::HandSkeleton>("hand_skeleton");
  ASSERT_TRUE(skeleton) << skeleton.error().message();
  auto tips = d.subscribe<core::FingertipPoses>("tip_poses");
  ASSERT_TRUE(tips) << tips.error().message();
  const auto limit = test::kSanitized ? 120s : 15s;
  int solved = 0, skeletons = 0, tip_frames = 0;
  double worst_deg = 0;
  bool right = false;
  double sum_deg = 0;
  int count = 0;
  for (auto end = std::chrono::steady_clock::now() + limit;
       (solved < 60 || skeletons < 20 || tip_frames < 20) && std::chrono::steady_clock::now() < end;) {
    bool got = false;
    if (auto a = angles->try_recv()) {
      got = true;
      ASSERT_EQ(a->fingers.size(), 5u);
      // The angles carry the EMF frame's header, whose frame names the side the glove reports.
      right = a->header.frame_id == "r_hand_emf_tx";
      const auto truth = test::glove_synth::relaxed_angles(a->header.seq, right);
      if (++solved > 30) {
        for (std::size_t f = 0; f < 5; ++f) {
          for (std::size_t j = 0; j < truth[f].size(); ++j) {
            const double e = std::abs(a->fingers[f].angles[j] - truth[f][j]) * 180 / std::numbers::pi;
            worst_deg = std::max(worst_deg, e);
            sum_deg += e;
            ++count;
          }
          EXPECT_GT(a->fingers[f].confidence, 0.9);
        }
      }
    }
    if (auto s = skeleton->try_recv()) {
      got = true;
      ASSERT_EQ(s->joints.size(), 21u);
      EXPECT_EQ(s->header.frame_id, right ? "r_wrist" : "l_wrist");
      EXPECT_EQ(s->joints[0].name, "wrist");
      EXPECT_EQ(s->joints[20].name, "pinky_tip");
      ++skeletons;
    }
    if (auto t = tips->try_recv()) {
      got = true;
      ASSERT_EQ(t->poses.size(), 5u);
      ++tip_frames;
    }
    if (!got) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(solved, 60);
  EXPECT_GE(skeletons, 20);
  EXPECT_GE(tip_frames, 20);
  // Measured: worst 5.78 degrees (the pip joints, growing with the wave), mean 2.37 degrees over
  // solves 31 to 60: the EMF solve's pose errors and the IK's temporal smoothing together.
  ASSERT_GT(count, 0);
  EXPECT_LT(worst_deg, 6.0);
  EXPECT_LT(sum_deg / count, 2.5);
  RecordProperty("worst_deg", std::to_string(worst_deg));
  RecordProperty("mean_deg", std::to_string(sum_deg / count));
}

}  // namespace
}  // namespace ovix::sdk
