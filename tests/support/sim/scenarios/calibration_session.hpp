#pragma once

// Test support: a hand-model calibration session for ovix-sim's glove (--glove-script). The
// glove is worn on a hand other than the built-in one (each finger's bones scaled, each coil
// moved: korvel's synthetic truth), which holds the six calibration poses in the order the
// calibrate action asks for them: a long first hold, then for each later pose a quick move
// through an open or curled hand and a hold. The session loops, so that a run that missed a
// pose finds it again. Header-only.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/fk/urdf_fk.hpp"
#include "korvel/testing/synthetic_calibration.hpp"
#include "support/glove_synth/hand_synth.hpp"
#include "support/glove_synth/script.hpp"

namespace ovix::test::sim_scenarios {

namespace gs = glove_synth;

/// The poses in the order the calibrate action collects them.
inline constexpr std::array<std::string_view, 6> kCalibrationPoseOrder{
    "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90", "flat_open"};

/// The hand the session's glove is worn on (a right hand's model; a left glove wears its mirror).
inline korvel::HandModel calibration_truth_model() { return korvel::testing::scaled_truth_model(); }

struct CalibrationSessionOptions {
  bool right = false;
  double first_hold_s = 5.0;  ///< the first pose, held from the session's start
  double hold_s = 3.2;        ///< every later pose
  double move_s = 0.25;       ///< each half of a move between two poses
  double emf_noise = 0.002;
  std::uint32_t seed = 7;
};

/// The glove's joint angles of a side for calibration angles `theta` (thumb 5, then 4 per
/// finger, the right hand's convention). A left hand's description is the right one mirrored
/// in y with its joint axes kept, so the same motion turns a joint about y by the same angle
/// and a joint about x or z by the opposite one.
inline gs::FingerAngles glove_angles(const std::array<double, 21>& theta, bool right,
                                     const korvel::UrdfFk& left_fk) {
  gs::FingerAngles out;
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t at = korvel::theta_offset(f);
    const std::size_t dof = f == 0 ? 5 : 4;
    out[f].assign(theta.begin() + static_cast<long>(at),
                  theta.begin() + static_cast<long>(at + dof));
    if (right) continue;
    std::size_t k = 0;
    for (const korvel::ChainJoint& j : left_fk.fingers[f].joints) {
      if (j.kind == korvel::ChainJointKind::Fixed || k >= dof) continue;
      if (std::abs(j.axis.y()) < 0.5) out[f][k] = -out[f][k];
      ++k;
    }
  }
  return out;
}

/// The truth hand's angles of the six poses in `kCalibrationPoseOrder`, then of the open hand
/// and of the curled hand that the moves pass through; none when a pinch is out of reach.
inline std::optional<std::array<std::array<double, 21>, 8>> calibration_theta() {
  const auto a = korvel::testing::truth_angles(calibration_truth_model());
  if (!a) return std::nullopt;
  // truth_angles: 0 flat_open, 1..4 the pinches index to pinky, 5 four_finger_bend_90.
  std::array<std::array<double, 21>, 8> out{(*a)[1], (*a)[2], (*a)[3], (*a)[4],
                                            (*a)[5], (*a)[0], (*a)[0], {}};
  std::array<double, 21>& curled = out[7];
  curled = (*a)[0];
  for (std::size_t f = 1; f < 5; ++f) {
    const std::size_t at = korvel::theta_offset(f);
    curled[at] = 1.2;      // metacarpal flexion
    curled[at + 2] = 1.2;  // middle joints
    curled[at + 3] = 0.8;
  }
  return out;
}

/// The session: keyframes of the six poses and the moves between them.
inline std::optional<gs::GloveScript> calibration_session_script(
    const CalibrationSessionOptions& o = {}) {
  const auto theta = calibration_theta();
  if (!theta) return std::nullopt;
  const std::vector<double> model = calibration_truth_model().to_vec();
  const auto left_urdf = gs::tx_base_urdf_of(false, model);
  if (!left_urdf) return std::nullopt;
  const auto left_fk = korvel::UrdfFk::from_urdf_text(*left_urdf, "calibration session");
  if (!left_fk) return std::nullopt;
  const auto angles = [&](std::size_t i) { return glove_angles((*theta)[i], o.right, *left_fk); };

  gs::GloveScript s;
  s.right = o.right;
  s.loop = true;
  s.seed = o.seed;
  s.emf_noise = o.emf_noise;
  s.hand_model = model;
  double t = 0;
  const auto key = [&](std::size_t pose) {
    gs::Keyframe k;
    k.t = t;
    k.fingers = angles(pose);
    s.keyframes.push_back(std::move(k));
  };
  key(0);
  t += o.first_hold_s;
  for (std::size_t p = 1; p <= kCalibrationPoseOrder.size(); ++p) {
    key(p - 1);  // the end of the previous pose's hold
    // Pinches pass through the open hand, the open hand through the curled one, so that the
    // fingertips move quickly whatever the two poses are.
    const std::size_t next = p % kCalibrationPoseOrder.size();
    const std::size_t through = next == 5 || next == 0 ? 7 : 6;
    t += o.move_s;
    key(through);
    t += o.move_s;
    if (next == 0) {
      key(0);  // the loop starts again at the first pose
      break;
    }
    key(next);
    t += o.hold_s;
  }
  return s;
}

}  // namespace ovix::test::sim_scenarios
