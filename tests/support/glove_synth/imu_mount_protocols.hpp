#pragma once

// Test support: glove scripts (script.hpp) for the IMU-mount calibration and the EMF-IMU
// fusion, with known mounts. A finger step: rest, flexion sweeps of one finger, rest, sideways
// sweeps with the finger straight, rest, the back of the hand held still; its finger IMU sits
// on the coil as the script's mount says (coil <- IMU, the finger's `r_rx_imu`). An occluded
// coil: the relaxed hand waving while the palm turns, one coil occluded for a while. Pinches:
// the thumb tip held on each fingertip in turn (the thumb's angles solved on the hand model's
// finger chains), released between. Any script is written as the JSON that ovix-sim's
// --glove-script reads. Header-only; the pinches need the SDK's finger chains.

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cstddef>
#include <numbers>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "sdk/algorithms/joint_kf/finger_chain.hpp"
#include "support/glove_synth/script.hpp"

namespace ovix::test::glove_synth {

/// A finger step of the IMU-mount calibration.
struct FingerStepProtocol {
  std::size_t finger = 1;  ///< 0 thumb ... 4 pinky
  bool right = true;
  /// coil <- IMU of the finger.
  Eigen::Quaterniond mount{Eigen::AngleAxisd(0.9, Eigen::Vector3d(0.3, -1, 0.4).normalized())};
  /// world <- transmitter, held still.
  Eigen::Quaterniond palm = Eigen::Quaterniond::Identity();
  double flex_rad = 0.7;  ///< every flexion joint of the finger, at the top of a sweep
  double abd_rad = 0.3;   ///< the sideways joint, both ways
  int flex_cycles = 3;
  double flex_half_s = 1.0;  ///< straight to flexed
  int abd_cycles = 3;
  double abd_half_s = 0.6;  ///< one side to the other
  double lead_rest_s = 2.5;
  double mid_rest_s = 2.0;
  double tail_rest_s = 2.5;
};

/// The flexion joints and the sideways joint of a finger in the hand model's joint order:
/// thumb (cmc_rot, cmc_flex, cmc_abd, mcp, ip), other fingers (mcp_flex, mcp_abd, pip, dip).
inline std::vector<std::size_t> flexion_joints(std::size_t finger) {
  return finger == 0 ? std::vector<std::size_t>{1, 3, 4} : std::vector<std::size_t>{0, 2, 3};
}
inline std::size_t sideways_joint(std::size_t finger) { return finger == 0 ? 2 : 1; }

/// The finger step's script. Flexion joints turn the other way on a left hand (its model is
/// the mirror of the right one); the sideways joint does not.
inline GloveScript finger_step_script(const FingerStepProtocol& p,
                                      const std::array<std::size_t, 5>& dof) {
  GloveScript s;
  s.right = p.right;
  s.mounts[p.finger + 1] = p.mount.normalized();
  const double side = p.right ? 1.0 : -1.0;
  auto pose = [&](double flex, double abd) {
    Keyframe k;
    for (std::size_t f = 0; f < 5; ++f) k.fingers[f].assign(dof[f], 0.0);
    for (std::size_t j : flexion_joints(p.finger)) k.fingers[p.finger][j] = side * flex;
    k.fingers[p.finger][sideways_joint(p.finger)] = abd;
    k.palm = p.palm.normalized();
    return k;
  };
  double t = 0;
  auto add = [&](double dt, double flex, double abd) {
    t += dt;
    Keyframe k = pose(flex, abd);
    k.t = t;
    s.keyframes.push_back(k);
  };
  s.keyframes.push_back(pose(0, 0));
  add(p.lead_rest_s, 0, 0);
  for (int c = 0; c < p.flex_cycles; ++c) {
    add(p.flex_half_s, p.flex_rad, 0);
    add(p.flex_half_s, 0, 0);
  }
  add(p.mid_rest_s, 0, 0);
  add(p.abd_half_s / 2, 0, p.abd_rad);
  for (int c = 0; c < p.abd_cycles; ++c) {
    add(p.abd_half_s, 0, -p.abd_rad);
    add(p.abd_half_s, 0, p.abd_rad);
  }
  add(p.abd_half_s / 2, 0, 0);
  add(p.tail_rest_s, 0, 0);
  return s;
}

/// The palm step of the IMU-mount calibration: the fingertips planted (their coils keep their
/// orientation in the world), the back of the hand turned about each of its own x, y and z
/// axes in turn, out by `turn_deg` and back, between rests; the palm IMU mounted as `mount`
/// (transmitter <- IMU). Swept in all: 6 turn_deg.
struct PalmStepProtocol {
  bool right = true;
  /// transmitter <- palm IMU.
  Eigen::Quaterniond mount{Eigen::AngleAxisd(0.6, Eigen::Vector3d(-0.5, 1, 0.2).normalized())};
  /// world <- transmitter at rest.
  Eigen::Quaterniond palm = Eigen::Quaterniond::Identity();
  double turn_deg = 80;
  double turn_half_s = 1.0;  ///< out (or back) along one axis
  double lead_rest_s = 3.0;
  double tail_rest_s = 3.0;
};

/// The palm step's script (fingers straight, as the finger steps end).
inline GloveScript palm_step_script(const PalmStepProtocol& p,
                                    const std::array<std::size_t, 5>& dof) {
  GloveScript s;
  s.right = p.right;
  s.mounts[0] = p.mount.normalized();
  const Eigen::Quaterniond rest = p.palm.normalized();
  double t = 0;
  auto add = [&](double dt, const Eigen::Quaterniond& palm) {
    t += dt;
    Keyframe k;
    k.t = t;
    for (std::size_t f = 0; f < 5; ++f) k.fingers[f].assign(dof[f], 0.0);
    k.palm = palm;
    s.keyframes.push_back(k);
  };
  add(0, rest);
  add(p.lead_rest_s, rest);
  const double turn = p.turn_deg * std::numbers::pi / 180;
  for (const Eigen::Vector3d axis :
       {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ()}) {
    add(p.turn_half_s, rest * Eigen::Quaterniond(Eigen::AngleAxisd(turn, axis)));
    add(p.turn_half_s, rest);
  }
  add(p.tail_rest_s, rest);
  s.planted.push_back({p.lead_rest_s * 0.5, t});
  return s;
}

/// The relaxed hand waving (its fingers as in `relaxed_angles`) while the palm turns back and
/// forth about a tilted axis every two seconds, the coil of `finger` occluded over
/// [from, to) at `level`; looping every 12 s.
inline GloveScript occluded_coil_script(std::size_t finger, double from, double to, double level,
                                        bool right) {
  GloveScript s;
  s.right = right;
  s.loop = true;
  const Eigen::Vector3d axis = Eigen::Vector3d(1, 0.5, 0.3).normalized();
  const std::array<std::uint32_t, 3> seqs{0, 79, 236};
  for (int i = 0; i <= 6; ++i) {
    Keyframe k;
    k.t = 2.0 * i;
    k.fingers = relaxed_angles(seqs[static_cast<std::size_t>(i) % seqs.size()], right);
    if (i == 6) k.fingers = relaxed_angles(0, right);
    k.palm = Eigen::Quaterniond(Eigen::AngleAxisd(i % 2 == 1 && i != 6 ? 0.6 : 0.0, axis));
    s.keyframes.push_back(k);
  }
  s.occlusions.push_back({finger, from, to, level});
  return s;
}

/// One pinch: finger `finger` (1 index ... 4 pinky) and the thumb bent so that their tips meet.
struct PinchPose {
  std::size_t finger = 1;
  FingerAngles angles;
  double gap_mm = 0;  ///< thumb tip to fingertip at `angles`
};

/// The pinches of `fingers` in the side's wrist-rooted hand model: from the relaxed hand, the
/// thumb's five angles and the finger's four solved together by damped Gauss-Newton until the
/// two tips meet, the finger's flexion joints kept between straight and 1.6 rad (by the side's
/// sign) and its sideways joint within 0.3 rad. Fails with the chain builder's text.
inline Result<std::vector<PinchPose>, std::string> pinch_poses(
    std::string_view wrist_urdf, bool right, std::vector<std::size_t> fingers = {1, 2, 3, 4}) {
  using sdk::algorithms::FingerChain;
  using sdk::algorithms::tip_and_jacobian;
  std::array<FingerChain, 5> chains;
  for (std::size_t f = 0; f < 5; ++f) {
    auto c = FingerChain::from_urdf(wrist_urdf, sdk::algorithms::kFingerNames[f]);
    if (!c) return fail(std::move(c.error()));
    chains[f] = std::move(*c);
  }
  const double side = right ? 1.0 : -1.0;
  std::vector<PinchPose> out;
  for (std::size_t f : fingers) {
    PinchPose p;
    p.finger = f;
    p.angles = relaxed_angles(0, right);
    std::vector<double>& thumb = p.angles[0];
    std::vector<double>& finger = p.angles[f];
    for (int iteration = 0; iteration < 400; ++iteration) {
      const auto [thumb_tip, thumb_j] = tip_and_jacobian(chains[0], thumb);
      const auto [finger_tip, finger_j] = tip_and_jacobian(chains[f], finger);
      const Eigen::Vector3d error = thumb_tip - finger_tip;
      if (error.norm() < 1e-7) break;
      Eigen::Matrix<double, 3, 9> j;
      j << thumb_j, -finger_j;
      const Eigen::Matrix<double, 9, 9> h =
          j.transpose() * j + 1e-4 * Eigen::Matrix<double, 9, 9>::Identity();
      const Eigen::Matrix<double, 9, 1> step = h.ldlt().solve(j.transpose() * error);
      for (std::size_t k = 0; k < 5; ++k) thumb[k] -= step[static_cast<Eigen::Index>(k)];
      for (std::size_t k = 0; k < 4; ++k) {
        double& a = finger[k];
        a -= step[static_cast<Eigen::Index>(5 + k)];
        a = k == 1 ? std::clamp(a, -0.3, 0.3) : side * std::clamp(side * a, 0.0, 1.6);
      }
    }
    p.gap_mm =
        (tip_and_jacobian(chains[0], thumb).first - tip_and_jacobian(chains[f], finger).first)
            .norm() *
        1000;
    out.push_back(std::move(p));
  }
  return out;
}

/// The thumb-pinch step: from the relaxed hand, each pinch in turn (reached in `move_s`, held
/// `hold_s`, released to the relaxed hand in `move_s`), `rounds` times; the thumb IMU mounted
/// as `thumb_mount` (coil <- IMU), the back of the hand still.
inline GloveScript pinch_script(const std::vector<PinchPose>& pinches, bool right,
                                const Eigen::Quaterniond& thumb_mount, int rounds = 3,
                                double move_s = 0.5, double hold_s = 0.8) {
  GloveScript s;
  s.right = right;
  s.mounts[1] = thumb_mount.normalized();
  Keyframe open;
  open.fingers = relaxed_angles(0, right);
  s.keyframes.push_back(open);
  double t = 1.0;
  auto add = [&](const FingerAngles& angles) {
    Keyframe k;
    k.t = t;
    k.fingers = angles;
    s.keyframes.push_back(k);
  };
  add(open.fingers);
  for (int r = 0; r < rounds; ++r) {
    for (const PinchPose& p : pinches) {
      t += move_s;
      add(p.angles);
      t += hold_s;
      add(p.angles);
      t += move_s;
      add(open.fingers);
    }
  }
  t += 1.0;
  add(open.fingers);
  return s;
}

}  // namespace ovix::test::glove_synth
