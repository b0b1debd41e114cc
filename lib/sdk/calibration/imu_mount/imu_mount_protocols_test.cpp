// The IMU-mount calibration's finger step and an occluded coil, played by the synthetic glove
// session through the EMF poses handler: the coil mount comes back from the collected EMF
// orientations and the finger IMU, and an occluded coil loses its confidence while the IMUs
// keep moving.
#include "support/glove_synth/imu_mount_protocols.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "sdk/algorithms/joint_kf/finger_chain.hpp"
#include "sdk/algorithms/kf_calib/kf_calib.hpp"
#include "sdk/calibration/imu_mount/imu_mount_steps.hpp"
#include "sdk/device/glove/handlers/emf_poses.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"
#include "support/glove_synth/emf_synth.hpp"
#include "support/glove_synth/session.hpp"

namespace ovix::sdk::glove {
namespace {

namespace synth = test::glove_synth;

constexpr double kImuHz = 800;
constexpr double kEmfHz = 100;

double angle_deg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a * b.transpose()).angle() * 180 / std::numbers::pi;
}

// A session played as the glove streams it: its EMF frames through the EMF poses handler,
// collected per finger; the IMU of `imu_part` (0 palm, 1 + finger) as solver samples.
struct Played {
  std::optional<EmfStreams> emf;
  std::vector<core::EmfPoseArray> frames;
  std::vector<algorithms::ImuSample> imu;
};

Played play(const synth::GloveScript& script, bool right, std::size_t imu_part, double seconds) {
  Played out;
  const auto calibration = synth::sim_calibration();
  synth::GloveSession session(script, right, calibration);
  testing::FakeGloveHub hub("GLOVE-MOUNT");
  VirtualHandlerParams params = testing::hand_side_params(right ? "right" : "left");
  params["emf_calib_data"] = core::compact_to_bytes(calibration);
  auto topic = hub.start(emf_poses_handler(), params);
  EXPECT_TRUE(topic);
  if (!topic) return out;
  constexpr std::uint64_t kStartUs = 50'000'000;
  const auto imu_count = static_cast<std::uint32_t>(seconds * kImuHz);
  for (std::uint32_t i = 0; i <= imu_count; ++i) {
    const double t = double(i) / kImuHz;
    const auto us = kStartUs + static_cast<std::uint64_t>(std::llround(t * 1e6));
    const auto s = session.imu(imu_part, t, i, us);
    const auto& d = s.data;
    out.imu.push_back(
        {double(us) * 1e-6,
         {d.angular_velocity.x, d.angular_velocity.y, d.angular_velocity.z},
         {d.linear_acceleration.x, d.linear_acceleration.y, d.linear_acceleration.z}});
  }
  const auto emf_count = static_cast<std::uint32_t>(seconds * kEmfHz);
  for (std::uint32_t i = 0; i <= emf_count; ++i) {
    const double t = double(i) / kEmfHz;
    const auto us = kStartUs + static_cast<std::uint64_t>(std::llround(t * 1e6));
    EXPECT_TRUE(topic->send(session.emf(t, i, us).raw));
    auto frame = topic->next<core::EmfPoseArray>();
    EXPECT_TRUE(frame) << "frame " << i;
    if (!frame) break;
    collect_emf_frame(out.emf, *frame);
    out.frames.push_back(std::move(*frame));
  }
  return out;
}

TEST(ImuMountProtocols, AFingerStepGivesTheCoilMountBackThroughTheEmfPoses) {
  struct Case {
    std::size_t finger;
    bool right;
  };
  for (const Case c : {Case{1, true}, Case{3, false}, Case{0, true}}) {
    SCOPED_TRACE(::testing::Message() << "finger " << c.finger << (c.right ? " right" : " left"));
    synth::FingerStepProtocol p;
    p.finger = c.finger;
    p.right = c.right;
    p.palm = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()));
    const std::array<std::size_t, 5> dof{5, 4, 4, 4, 4};
    synth::GloveScript script = synth::finger_step_script(p, dof);
    // A noisy, biased IMU and noisy couplings.
    script.imu_noise.gyro = 0.02;
    script.imu_noise.accel = 0.05;
    script.imu_noise.gyro_bias = {0.01, -0.02, 0.005};
    script.emf_noise = 0.002;
    script.seed = static_cast<std::uint32_t>(7 + c.finger);
    const Played played = play(script, c.right, 1 + c.finger, script.duration());
    ASSERT_TRUE(played.emf);
    const auto& coil = (*played.emf)[c.finger];
    ASSERT_EQ(coil.size(), played.frames.size());

    // The coil <- IMU rotation from the finger's EMF orientations and its IMU.
    auto rx = algorithms::solve_direct_rx(coil, played.imu);
    ASSERT_TRUE(rx) << rx.error().display();
    EXPECT_LT(angle_deg(rx->r_rx_imu, p.mount.toRotationMatrix()), 2.0);
    EXPECT_GE(rx->n, 300u);

    // The finger axes from the IMU alone: two phases, the flexion axis (bone z) along the
    // flexion joints' axis and the sideways axis (bone y) along the sideways joint's axis, both
    // in the IMU frame (signs are the solver's to arbitrate).
    auto mount = algorithms::solve_finger_mount(played.imu, c.right ? -1.0 : 1.0, 1.0);
    ASSERT_TRUE(mount) << mount.error().display();
    auto chain = algorithms::FingerChain::from_urdf(
        builtin_hand_urdf(c.right ? HandSide::Right : HandSide::Left),
        algorithms::kFingerNames[c.finger]);
    ASSERT_TRUE(chain) << chain.error();
    const std::vector<double> straight(chain->movable_count, 0.0);
    const Eigen::Matrix3d imu_in_distal = chain->coil_rotation * p.mount.toRotationMatrix();
    // Movable joints in chain order are the hand model's joints of the finger.
    const std::size_t flex_index = synth::flexion_joints(c.finger).front();
    const std::size_t abd_index = synth::sideways_joint(c.finger);
    const Eigen::Vector3d flex_axis =
        imu_in_distal.transpose() * algorithms::axis_direction(*chain, flex_index, straight);
    const Eigen::Vector3d abd_axis =
        imu_in_distal.transpose() * algorithms::axis_direction(*chain, abd_index, straight);
    const Eigen::Vector3d bone_z = mount->r_dh_imu.row(2).transpose();
    const Eigen::Vector3d bone_y = mount->r_dh_imu.row(1).transpose();
    const double flex_off =
        std::acos(std::min(1.0, std::abs(bone_z.dot(flex_axis)))) * 180 / std::numbers::pi;
    const Eigen::Vector3d abd_orthogonal = (abd_axis - abd_axis.dot(bone_z) * bone_z).normalized();
    const double abd_off =
        std::acos(std::min(1.0, std::abs(bone_y.dot(abd_orthogonal)))) * 180 / std::numbers::pi;
    std::printf(
        "finger %zu %s: r_rx off %.3f deg (n %zu), flexion axis off %.3f deg, sideways axis off "
        "%.3f deg\n",
        c.finger, c.right ? "right" : "left", angle_deg(rx->r_rx_imu, p.mount.toRotationMatrix()),
        rx->n, flex_off, abd_off);
    EXPECT_LT(flex_off, 2.0);
    EXPECT_LT(abd_off, 2.0);
  }
}

TEST(ImuMountProtocols, ThePalmStepGivesThePalmMountBackThroughTheEmfPoses) {
  // Planted fingertips while the back of the hand turns: the coils turn the other way in the
  // transmitter frame, the EMF poses keep their confidence, and the palm solver finds the
  // palm IMU's mount; the same turns with the fingertips riding on the hand give it nothing.
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    synth::PalmStepProtocol p;
    p.right = right;
    p.palm = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()));
    const std::array<std::size_t, 5> dof{5, 4, 4, 4, 4};
    synth::GloveScript script = synth::palm_step_script(p, dof);
    script.imu_noise.gyro = 0.02;
    script.imu_noise.accel = 0.05;
    script.emf_noise = 0.002;
    const Played played = play(script, right, 0, script.duration());
    ASSERT_TRUE(played.emf);
    float lowest = 1;
    for (const auto& f : played.frames) {
      for (const auto& pose : f.poses) lowest = std::min(lowest, pose.confidence);
    }
    EXPECT_GE(lowest, 0.85f);
    const std::vector<std::vector<algorithms::EmfRotationSample>> fingers(played.emf->begin(),
                                                                          played.emf->end());
    auto m = algorithms::solve_palm_planted(fingers, played.imu);
    ASSERT_TRUE(m) << m.error().display();
    const double off = angle_deg(m->b_palm_planted, p.mount.toRotationMatrix());
    // What ends the step's recording: 400 degrees swept, then 2 s of rest.
    const algorithms::MotionProgress progress = algorithms::summarize_motion(played.imu);
    std::printf(
        "palm %s: b_palm_planted off %.3f deg (%zu pairs), IMU swept %.0f deg, trailing rest %.1f "
        "s, "
        "lowest confidence %.3f\n",
        right ? "right" : "left", off, m->n_pairs, progress.swept_deg, progress.trailing_rest_s,
        lowest);
    EXPECT_LT(off, 2.0);
    EXPECT_GE(progress.swept_deg, 400);
    EXPECT_GE(progress.trailing_rest_s, 2.0);

    synth::GloveScript riding = script;
    riding.planted.clear();
    const Played loose = play(riding, right, 0, riding.duration());
    ASSERT_TRUE(loose.emf);
    const std::vector<std::vector<algorithms::EmfRotationSample>> still(loose.emf->begin(),
                                                                        loose.emf->end());
    auto none = algorithms::solve_palm_planted(still, loose.imu);
    EXPECT_FALSE(none) << "coils that turn with the hand show no palm turn";
  }
}

TEST(ImuMountProtocols, AnOccludedCoilLosesItsConfidenceWhileTheImusMove) {
  // A partial occlusion (0.3) and a full one: the coil's confidence falls under 0.85 for the
  // window only, the other coils keep theirs.
  for (double level : {0.3, 1.0}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    const synth::GloveScript script = synth::occluded_coil_script(2, 3.0, 6.0, level, true);
    const Played played = play(script, true, 3, 8.0);
    ASSERT_EQ(played.frames.size(), 801u);
    float inside_min = 1, inside_max = 0, outside_min = 1, others_min = 1;
    for (std::size_t i = 0; i < played.frames.size(); ++i) {
      const double t = double(i) / kEmfHz;
      const auto& poses = played.frames[i].poses;
      ASSERT_EQ(poses.size(), 5u);
      for (std::size_t f = 0; f < 5; ++f) {
        if (f != 2) {
          others_min = std::min(others_min, poses[f].confidence);
        } else if (t >= 3.0 && t < 6.0) {
          inside_min = std::min(inside_min, poses[f].confidence);
          inside_max = std::max(inside_max, poses[f].confidence);
        } else {
          outside_min = std::min(outside_min, poses[f].confidence);
        }
      }
    }
    EXPECT_LT(inside_max, 0.85f);
    EXPECT_GE(outside_min, 0.85f);
    EXPECT_GE(others_min, 0.85f);
    // Its IMU keeps turning through the occlusion (eased between keyframes, so it stops only
    // for an instant at each).
    double swept_deg = 0, still_s = 0;
    for (const auto& s : played.imu) {
      const double t = s.t - played.imu.front().t;
      if (t < 3.0 || t >= 6.0) continue;
      swept_deg += s.gyro.norm() / kImuHz * 180 / std::numbers::pi;
      if (s.gyro.norm() < 0.1) still_s += 1 / kImuHz;
    }
    EXPECT_GT(swept_deg, 45);
    EXPECT_LT(still_s, 0.5);
    std::printf(
        "occlusion %.1f of the middle coil: confidence %.3f..%.3f inside, at least %.3f "
        "outside, others at least %.3f; its IMU swept %.0f deg in the 3 s, still (< 0.1 rad/s) "
        "%.2f s\n",
        level, inside_min, inside_max, outside_min, others_min, swept_deg, still_s);
  }
}

TEST(ImuMountProtocols, PinchesHoldTheThumbOnEachFingertipAndReleasePastTheReleaseGap) {
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right" : "left");
    const std::string urdf = builtin_hand_urdf(right ? HandSide::Right : HandSide::Left);
    auto pinches = synth::pinch_poses(urdf, right);
    ASSERT_TRUE(pinches) << pinches.error();
    ASSERT_EQ(pinches->size(), 4u);
    for (const auto& p : *pinches) {
      std::printf("%s pinch of finger %zu: gap %.3f mm\n", right ? "right" : "left", p.finger,
                  p.gap_mm);
      EXPECT_LT(p.gap_mm, 1.0) << "finger " << p.finger;
    }
    // As the pinch detector sees the script: the nearest fingertip's gap and the thumb and
    // palm IMUs' rates, every 10 ms.
    std::array<algorithms::FingerChain, 5> chains;
    for (std::size_t f = 0; f < 5; ++f) {
      chains[f] = algorithms::FingerChain::from_urdf(urdf, algorithms::kFingerNames[f]).value();
    }
    const synth::GloveScript script =
        synth::pinch_script(*pinches, right, Eigen::Quaterniond::Identity(), 2);
    synth::GloveSession session(script, right, synth::sim_calibration());
    double held_s = 0, fastest_while_held = 0, widest = 0;
    std::size_t pinches_seen = 0;
    bool in_pinch = false;
    for (double t = 0; t <= script.duration(); t += 0.01) {
      const synth::Keyframe k = synth::pose_at(script, t);
      const Eigen::Vector3d thumb = algorithms::tip_and_jacobian(chains[0], k.fingers[0]).first;
      double gap = 1e9;
      for (std::size_t f = 1; f < 5; ++f) {
        gap = std::min(
            gap,
            (algorithms::tip_and_jacobian(chains[f], k.fingers[f]).first - thumb).norm() * 1000);
      }
      widest = std::max(widest, gap);
      if (gap < 25) {
        held_s += 0.01;
        if (!in_pinch) ++pinches_seen;
        in_pinch = true;
      } else if (gap > 35) {
        in_pinch = false;
      }
    }
    // While a pinch is held (between two equal keyframes) neither the thumb's nor the palm's IMU
    // turns at the detector's 0.3 rad/s.
    std::size_t holds = 0;
    for (std::size_t i = 1; i < script.keyframes.size(); ++i) {
      const auto& a = script.keyframes[i - 1];
      if (a.fingers != script.keyframes[i].fingers || a.fingers == script.keyframes.front().fingers)
        continue;
      ++holds;
      for (double t = a.t + 0.01; t < script.keyframes[i].t; t += 0.05) {
        for (std::size_t part : {0u, 1u}) {
          const auto& w = session.imu(part, t, 0, 0).data.angular_velocity;
          fastest_while_held = std::max(fastest_while_held, Eigen::Vector3d(w.x, w.y, w.z).norm());
        }
      }
    }
    EXPECT_EQ(holds, 8u);
    EXPECT_EQ(pinches_seen, 8u) << "two rounds of four pinches, each released past 35 mm";
    EXPECT_GT(held_s, 8 * 0.8);
    EXPECT_LT(fastest_while_held, 0.3) << "the IMUs turn while a pinch is held";
    EXPECT_GT(widest, 35);
  }
}

TEST(ImuMountProtocols, ScriptsReadBackFromTheirJson) {
  const std::array<std::size_t, 5> dof{5, 4, 4, 4, 4};
  synth::FingerStepProtocol p;
  p.finger = 4;
  p.right = false;
  for (const synth::GloveScript& s :
       {synth::finger_step_script(p, dof), synth::occluded_coil_script(0, 1.5, 2.5, 0.7, true),
        synth::palm_step_script(synth::PalmStepProtocol{}, dof)}) {
    auto back = synth::parse_glove_script(synth::glove_script_json(s), dof);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->right, s.right);
    EXPECT_EQ(back->loop, s.loop);
    ASSERT_EQ(back->keyframes.size(), s.keyframes.size());
    for (std::size_t i = 0; i < s.keyframes.size(); ++i) {
      EXPECT_EQ(back->keyframes[i].t, s.keyframes[i].t);
      EXPECT_EQ(back->keyframes[i].fingers, s.keyframes[i].fingers);
      EXPECT_TRUE(back->keyframes[i].palm.isApprox(s.keyframes[i].palm, 1e-15));
    }
    for (std::size_t m = 0; m < 6; ++m)
      EXPECT_TRUE(back->mounts[m].isApprox(s.mounts[m], 1e-15)) << m;
    ASSERT_EQ(back->occlusions.size(), s.occlusions.size());
    for (std::size_t i = 0; i < s.occlusions.size(); ++i) {
      EXPECT_EQ(back->occlusions[i].finger, s.occlusions[i].finger);
      EXPECT_EQ(back->occlusions[i].from, s.occlusions[i].from);
      EXPECT_EQ(back->occlusions[i].level, s.occlusions[i].level);
    }
    ASSERT_EQ(back->planted.size(), s.planted.size());
    for (std::size_t i = 0; i < s.planted.size(); ++i) {
      EXPECT_EQ(back->planted[i].from, s.planted[i].from);
      EXPECT_EQ(back->planted[i].to, s.planted[i].to);
    }
  }
}

}  // namespace
}  // namespace ovix::sdk::glove
