// The glove's joint-angle path against the simulated glove on loopback, through the SDK manager
// and the device handle: `hand_joint_angles` gives back the angles of the simulator's truth file,
// and `hand_skeleton` and `tip_poses` follow its solutions; with a coil occluded while the IMUs
// move, `synthesized/hand_joint_angles` coasts that finger on its filter and trusts it again
// after.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <thread>

#include "core/schema/types.hpp"
#include "korvel/fk/urdf_fk.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/algorithms/joint_kf/finger_chain.hpp"
#include "sdk/algorithms/joint_kf/joint_kf.hpp"
#include "sdk/calibration/imu_mount/imu_mount_steps.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/testing/connected_sim.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "support/glove_synth/imu_mount_protocols.hpp"
#include "support/glove_synth/session.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

using namespace std::chrono_literals;

/// The angles of each EMF frame of a truth file by sequence number, thumb first (21 values).
std::map<std::uint32_t, std::vector<double>> truth_angles(const std::string& file) {
  std::map<std::uint32_t, std::vector<double>> out;
  for (const auto& line : test::glove_synth::read_truth(file, "emf_raw_data")) {
    std::vector<double> all;
    for (const auto& finger : line.find("joint_angles")->as_array()) {
      for (double v : test::glove_synth::truth_numbers(&finger)) all.push_back(v);
    }
    out[static_cast<std::uint32_t>(line.find("seq")->as_number().as_u64().value())] =
        std::move(all);
  }
  return out;
}

/// The four landmark positions of each finger (wrist frame) at the truth's angles, on the side's
/// built-in hand model: what the skeleton and the tips should show.
std::array<std::array<Eigen::Vector3d, 4>, 5> truth_landmarks(korvel::UrdfFk& fk,
                                                              const std::vector<double>& angles) {
  std::array<std::array<Eigen::Vector3d, 4>, 5> out;
  std::size_t at = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    const auto frames = fk.landmark_frames(f, std::span<const double>(angles.data() + at, n));
    for (std::size_t l = 0; l < 4; ++l) out[f][l] = frames[l].translation;
    at += n;
  }
  return out;
}

double mm_between(const core::Pose& p, const Eigen::Vector3d& want) {
  return (Eigen::Vector3d(p.position[0], p.position[1], p.position[2]) - want).norm() * 1000;
}

// (Over 100 lines: one simulator run, each topic compared with the same truth as it comes.)
TEST(GloveJointAngles, TheSimulatedGlovesAnglesSkeletonTipsAndPointCloudFollowItsTruth) {
  test::TempDir dir;
  const std::string truth_file = (dir / "truth.jsonl").string();
  testing::ConnectedSim glove("glove", {"--device-layer", "--glove-truth", truth_file});
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  auto angles = d.subscribe<core::HandJointAngles>("hand_joint_angles");
  ASSERT_TRUE(angles) << angles.error().message();
  auto skeleton = d.subscribe<core::HandSkeleton>("hand_skeleton");
  ASSERT_TRUE(skeleton) << skeleton.error().message();
  auto tips = d.subscribe<core::FingertipPoses>("tip_poses");
  ASSERT_TRUE(tips) << tips.error().message();
  auto cloud = d.subscribe<core::PointCloud>("tactile_point_cloud");
  ASSERT_TRUE(cloud) << cloud.error().message();
  const auto limit = test::kSanitized ? 120s : 30s;
  // 2.3 s of the simulator's relaxed wave: from its rest to its top (2 s) and on.
  constexpr std::size_t kSolves = 300;
  std::vector<core::HandJointAngles> solved;
  std::vector<core::HandSkeleton> skeletons;
  std::vector<core::FingertipPoses> tip_frames;
  std::vector<core::PointCloud> clouds;
  for (auto end = std::chrono::steady_clock::now() + limit;
       (solved.size() < kSolves || skeletons.size() < 40 || tip_frames.size() < 40 ||
        clouds.size() < 20) &&
       std::chrono::steady_clock::now() < end;) {
    bool got = false;
    if (auto a = angles->try_recv()) {
      got = true;
      solved.push_back(std::move(*a));
    }
    if (auto s = skeleton->try_recv()) {
      got = true;
      skeletons.push_back(std::move(*s));
    }
    if (auto t = tips->try_recv()) {
      got = true;
      tip_frames.push_back(std::move(*t));
    }
    if (auto c = cloud->try_recv()) {
      got = true;
      clouds.push_back(std::move(*c));
    }
    if (!got) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(solved.size(), kSolves);
  ASSERT_GE(skeletons.size(), 40u);
  ASSERT_GE(tip_frames.size(), 40u);
  ASSERT_GE(clouds.size(), 20u);
  // The angles carry the EMF frame's header, whose frame names the side the glove reports.
  const bool right = solved.front().header.frame_id == "r_hand_emf_tx";
  // The truth of the last frames may still be on its way to the file: read until it holds the
  // newest frame seen.
  std::uint32_t newest = 0;
  for (const auto* h :
       {&solved.back().header, &skeletons.back().header, &tip_frames.back().header}) {
    newest = std::max(newest, h->seq);
  }
  auto truth = truth_angles(truth_file);
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !truth.contains(newest) && std::chrono::steady_clock::now() < end;
       truth = truth_angles(truth_file)) {
    std::this_thread::sleep_for(10ms);
  }
  auto tx_base =
      korvel::reroot_to_tx_base(glove::builtin_hand_urdf(right ? HandSide::Right : HandSide::Left));
  ASSERT_TRUE(tx_base);
  auto fk = korvel::UrdfFk::from_urdf_text(*tx_base, "built-in");
  ASSERT_TRUE(fk) << fk.error().full_text();

  // Solves 31 on against the angles the simulator posed for the same frame.
  double worst_deg = 0, sum_deg = 0;
  int count = 0;
  for (std::size_t i = 30; i < solved.size(); ++i) {
    const auto& a = solved[i];
    ASSERT_EQ(a.fingers.size(), 5u);
    auto it = truth.find(a.header.seq);
    ASSERT_NE(it, truth.end()) << "no truth line for frame " << a.header.seq;
    ASSERT_EQ(it->second.size(), 21u);
    std::size_t k = 0;
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j = 0; j < (f == 0 ? 5u : 4u); ++j, ++k) {
        const double e = std::abs(a.fingers[f].angles[j] - it->second[k]) * 180 / std::numbers::pi;
        worst_deg = std::max(worst_deg, e);
        sum_deg += e;
        ++count;
      }
      EXPECT_GT(a.fingers[f].confidence, 0.9);
    }
  }
  ASSERT_GT(count, 0);
  // Measured: worst 2.49 degrees, mean 0.65 degrees (5670 angles, the same in every run). The
  // worst is the pinky's pip at the wave's top (0.5 rad): the IK's rest-pose term (weight 1 by
  // default) pulls each joint towards its rest angle (0.35 rad), the farther the more; a held
  // pose at 0.47 rad comes back 2.04 degrees short, and without that term within 0.03 degrees.
  EXPECT_LT(worst_deg, 2.6);
  EXPECT_LT(sum_deg / count, 0.7);

  // The skeleton and the tips from frame 31 on lie where the truth's angles put the landmarks.
  double worst_mm = 0;
  std::size_t compared = 0;
  for (const auto& s : skeletons) {
    ASSERT_EQ(s.joints.size(), 21u);
    EXPECT_EQ(s.header.frame_id, right ? "r_wrist" : "l_wrist");
    auto it = truth.find(s.header.seq);
    ASSERT_NE(it, truth.end()) << "no truth line for skeleton " << s.header.seq;
    if (s.header.seq < solved[30].header.seq) continue;
    const auto want = truth_landmarks(*fk, it->second);
    EXPECT_EQ(s.joints[0].name, "wrist");
    EXPECT_LT(mm_between(s.joints[0].pose, Eigen::Vector3d::Zero()), 1e-3);
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t l = 0; l < 4; ++l) {
        EXPECT_EQ(s.joints[1 + 4 * f + l].name, algorithms::kHandKeypointNames[1 + 4 * f + l]);
        worst_mm = std::max(worst_mm, mm_between(s.joints[1 + 4 * f + l].pose, want[f][l]));
      }
    }
    ++compared;
  }
  for (const auto& t : tip_frames) {
    ASSERT_EQ(t.poses.size(), 5u);
    EXPECT_EQ(t.header.frame_id, right ? "r_wrist" : "l_wrist");
    auto it = truth.find(t.header.seq);
    ASSERT_NE(it, truth.end()) << "no truth line for tips " << t.header.seq;
    if (t.header.seq < solved[30].header.seq) continue;
    const auto want = truth_landmarks(*fk, it->second);
    for (std::size_t f = 0; f < 5; ++f)
      worst_mm = std::max(worst_mm, mm_between(t.poses[f].pose, want[f][3]));
    ++compared;
  }
  EXPECT_GT(compared, 20u);
  // Measured: worst 0.44 mm.
  EXPECT_LT(worst_mm, 1.0);

  // The point cloud: the glove's 526 taxels, each a point within reach of the wrist, its pressure
  // one of the simulated zones' (2 at rest, up to 42 under a contact).
  for (const auto& c : clouds) {
    ASSERT_EQ(c.point_stride, 16u);
    ASSERT_EQ(c.data.size(), 526u * 16);
    for (std::size_t i = 0; i < 526; ++i) {
      std::array<float, 4> v{};
      std::memcpy(v.data(), c.data.data() + 16 * i, sizeof v);
      EXPECT_LT(Eigen::Vector3f(v[0], v[1], v[2]).norm(), 0.3f) << "taxel " << i;
      EXPECT_GE(v[3], 1.99f) << "taxel " << i;
      EXPECT_LE(v[3], 42.01f) << "taxel " << i;
    }
  }
  std::printf(
      "against the truth: %d angles worst %.2f deg, mean %.2f deg; skeleton and tips worst %.2f "
      "mm\n",
      count, worst_deg, sum_deg / count, worst_mm);
  RecordProperty("worst_deg", std::to_string(worst_deg));
  RecordProperty("mean_deg", std::to_string(sum_deg / count));
  RecordProperty("worst_mm", std::to_string(worst_mm));
}

// The index coil occluded (confidence 0) from 4 s to 6 s of the simulator's 12 s loop while the
// palm turns and the fingers wave. The glove's stored mounts are the script's: each finger IMU
// sits on its coil as it stands (r_rx_imu the identity, r_dh_imu the hand model's distal ← coil
// in the stored form), the palm IMU on the transmitter (b_palm_planted the identity).
// (Over 100 lines: one scripted run, its phases before, during and after the occlusion read
// from the same stream.)
TEST(GloveJointAngles, AnOccludedCoilCoastsOnItsFilterAndIsTrustedAgainAfter) {
  constexpr std::size_t kFinger = 1;
  const bool right = true;
  test::TempDir dir;
  const std::string truth_file = (dir / "truth.jsonl").string();
  const auto script = test::glove_synth::occluded_coil_script(kFinger, 4.0, 6.0, 1.0, right);
  { std::ofstream(dir / "script.json") << test::glove_synth::glove_script_json(script); }
  testing::ConnectedSim glove(
      "glove", {"--device-layer", "--glove-script", (dir / "script.json").string(), "--glove-truth",
                truth_file});
  ASSERT_TRUE(glove.device) << glove.error;
  const OvixDevice& d = *glove.device;
  const std::string urdf = glove::builtin_hand_urdf(right ? HandSide::Right : HandSide::Left);
  const std::shared_ptr<SdkParamStore>& store = d.param_store();
  ASSERT_TRUE(store);
  for (std::size_t f = 0; f < 5; ++f) {
    const std::string finger(algorithms::kFingerNames[f]);
    auto chain = algorithms::FingerChain::from_urdf(urdf, finger);
    ASSERT_TRUE(chain) << chain.error();
    // The filter's mount is S·K·(stored r_dh_imu): store the value that makes it distal ← coil.
    const Eigen::Matrix3d sk = algorithms::dh_mount_of(Eigen::Matrix3d::Identity(), right);
    ASSERT_TRUE(store->set_value("imu_mount." + finger + ".r_rx_imu",
                                 glove::rotation_to_param(Eigen::Matrix3d::Identity())));
    ASSERT_TRUE(store->set_value("imu_mount." + finger + ".r_dh_imu",
                                 glove::rotation_to_param(sk.transpose() * chain->coil_rotation)));
  }
  ASSERT_TRUE(store->set_value("imu_mount.palm.b_palm_planted",
                               glove::rotation_to_param(Eigen::Matrix3d::Identity())));

  auto fused = d.subscribe<core::FusedHandJointAngles>("synthesized/hand_joint_angles");
  ASSERT_TRUE(fused) << fused.error().message();
  // Until the finger was coasted through an occlusion and trusted for a second after it.
  std::vector<core::FusedHandJointAngles> frames;
  std::size_t coasted = 0, trusted_after = 0;
  for (auto end = std::chrono::steady_clock::now() + (test::kSanitized ? 120s : 45s);
       trusted_after < 260 && std::chrono::steady_clock::now() < end;) {
    auto f = fused->try_recv();
    if (!f) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_EQ(f->fingers.size(), 5u);
    const std::uint8_t state = f->fingers[kFinger].state;
    if (state == 1) ++coasted;
    if (coasted > 0 && state == 0) ++trusted_after;
    if (coasted > 0 && state == 1) trusted_after = 0;
    frames.push_back(std::move(*f));
  }
  ASSERT_GT(coasted, 100u) << "the occluded finger was not coasted; " << frames.size() << " frames";
  ASSERT_GE(trusted_after, 260u) << "not trusted again after the occlusion";

  auto truth = truth_angles(truth_file);
  std::map<std::uint32_t, double> occlusion;
  for (const auto& line : test::glove_synth::read_truth(truth_file, "emf_raw_data")) {
    occlusion[static_cast<std::uint32_t>(line.find("seq")->as_number().as_u64().value())] =
        test::glove_synth::truth_numbers(line.find("occlusion"))[kFinger];
  }
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !truth.contains(frames.back().header.seq) && std::chrono::steady_clock::now() < end;
       truth = truth_angles(truth_file)) {
    std::this_thread::sleep_for(10ms);
  }
  // Each frame of the occlusion after the first coasts (state 1), within 5 degrees of the truth;
  // the other fingers stay trusted; once trusted again the finger blends back to its solved
  // angles over a second and then follows them.
  double worst_coast_deg = 0, worst_blend_deg = 0, worst_after_deg = 0;
  std::size_t occluded_frames = 0, states_other_than_1 = 0, others_untrusted = 0,
              trusted_frames = 0;
  bool seen_occlusion = false;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto& f = frames[i];
    const auto o = occlusion.find(f.header.seq);
    const auto t = truth.find(f.header.seq);
    ASSERT_NE(o, occlusion.end()) << "no truth line for frame " << f.header.seq;
    ASSERT_NE(t, truth.end()) << "no truth line for frame " << f.header.seq;
    auto error_deg = [&](std::size_t finger) {
      const std::size_t at = finger == 0 ? 0 : 5 + 4 * (finger - 1);
      double worst = 0;
      for (std::size_t j = 0; j < (finger == 0 ? 5u : 4u); ++j) {
        worst = std::max(worst, std::abs(f.fingers[finger].angles[j] - t->second[at + j]) * 180 /
                                    std::numbers::pi);
      }
      return worst;
    };
    const bool occluded = o->second > 0.5;
    if (occluded && occlusion[frames[i - 1].header.seq] > 0.5) {
      seen_occlusion = true;
      ++occluded_frames;
      if (f.fingers[kFinger].state != 1) ++states_other_than_1;
      worst_coast_deg = std::max(worst_coast_deg, error_deg(kFinger));
    } else if (seen_occlusion && !occluded && f.fingers[kFinger].state == 0) {
      double& worst = ++trusted_frames <= 130 ? worst_blend_deg : worst_after_deg;  // 1 s at 130 Hz
      worst = std::max(worst, error_deg(kFinger));
    }
    if (seen_occlusion) {
      for (std::size_t other = 0; other < 5; ++other) {
        if (other != kFinger && f.fingers[other].state != 0) ++others_untrusted;
      }
    }
  }
  EXPECT_GT(occluded_frames, 100u);
  EXPECT_EQ(states_other_than_1, 0u);
  EXPECT_EQ(others_untrusted, 0u);
  // Measured (three runs): coasting 3.65 degrees; once trusted again 5.06-5.07 degrees in the
  // first second and 3.25-3.26 in the second. The output then starts from the coasted value and
  // its offset decays only as the blend progresses, which takes 30 degrees of the finger's turn
  // against the palm (the finger waves by 0.1 rad here), on top of the solve's own error (up to
  // 2.5 degrees in this wave, see the test above).
  // The angles' bounds hold where the fingers' IMU steps keep pace with the EMF frames. A
  // sanitized build runs the filter and the solve several times slower, so the order in which
  // the IMU handlers and the fusion step the shared filter drifts (measured: blend 7.1 degrees
  // under the address sanitizer, 10.2 under the thread sanitizer); there only the states above
  // are checked. A loaded machine drifts the same order a little (measured with the suite and
  // six builds beside it: blend 5.54, after 3.74), so the bounds leave a degree for it.
  if (!test::kSanitized) {
    EXPECT_LT(worst_coast_deg, 5.0);
    EXPECT_LT(worst_blend_deg, 6.5);
    EXPECT_LT(worst_after_deg, 4.5);
    EXPECT_LT(worst_after_deg, worst_blend_deg) << "the offset decays";
  }
  std::printf(
      "occluded index coil: %zu coasted frames, worst %.2f deg from the truth; trusted again: "
      "worst %.2f deg "
      "in its first second (the blend), %.2f deg after\n",
      occluded_frames, worst_coast_deg, worst_blend_deg, worst_after_deg);
  RecordProperty("worst_coast_deg", std::to_string(worst_coast_deg));
  RecordProperty("worst_blend_deg", std::to_string(worst_blend_deg));
  RecordProperty("worst_after_deg", std::to_string(worst_after_deg));
}

}  // namespace
}  // namespace ovix::sdk
