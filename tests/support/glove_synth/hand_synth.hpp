#pragma once

// Test support: a synthetic glove hand. From joint angles of each finger, the receiver-coil poses
// by forward kinematics of a hand model rooted at the transmitter (the frame `emf_poses` reports
// in), and the same poses in the EMF solver's own axes (the EMF poses handler's axis change and
// right-hand turn undone), from which `emf_synth.hpp` makes raw frames. Uses the kinematics layer
// only, so that the simulated glove can use it too. Header-only.

#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "korvel/fk/urdf_fk.hpp"
#include "korvel/hand/skeleton_json.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/mirror.hpp"
#include "support/glove_synth/emf_synth.hpp"

namespace ovix::test::glove_synth {

using FingerAngles = std::array<std::vector<double>, 5>;

/// The transmitter-rooted form of the built-in hand model of a side: the calibration library's
/// template with its default skeleton (right), or its Y mirror (left).
inline std::string builtin_tx_base_urdf(bool right) {
  auto model = korvel::parse_skeleton_json(korvel::DEFAULT_SKELETON_JSON);
  std::string text = korvel::generate_urdf(korvel::HAND_URDF_TEMPLATE, model.value()).value();
  return right ? text : korvel::mirror_urdf_y(text).value();
}

/// The transmitter-rooted form of a right hand model given as its 61 model values
/// (`korvel::HandModel::to_vec`, the default skeleton filling the rest), or its Y mirror.
inline Result<std::string, std::string> tx_base_urdf_of(bool right,
                                                        std::span<const double> values) {
  if (values.size() != 61) return fail(std::string("a hand model has 61 values"));
  const auto base = korvel::parse_skeleton_json(korvel::DEFAULT_SKELETON_JSON);
  const korvel::HandModel model = korvel::HandModel::from_vec(values, base.value());
  auto text = korvel::generate_urdf(korvel::HAND_URDF_TEMPLATE, model);
  if (!text) return fail("the hand model gives no description: " + text.error());
  if (right) return std::move(*text);
  return korvel::mirror_urdf_y(*text);
}

/// A moving relaxed hand: every joint a little flexed, waving slowly with the frame number.
inline FingerAngles relaxed_angles(std::uint32_t seq, bool right) {
  const double wave = 0.1 * std::sin(0.02 * double(seq));
  // Flexion joints turn the other way on the left hand (the mirror); abduction does not.
  const double s = right ? 1.0 : -1.0;
  FingerAngles a;
  a[0] = {s * (0.2 + wave), s * (0.3 + wave), 0.05, s * 0.3, s * (0.2 + wave)};
  for (int f = 1; f < 5; ++f) a[f] = {s * (0.3 + wave), 0.05 * (f - 2), s * (0.4 + wave), s * 0.3};
  return a;
}

class SynthHand {
 public:
  /// `tx_base_urdf`: the hand model in its transmitter-rooted form.
  SynthHand(bool right, std::string_view tx_base_urdf)
      : right_(right),
        fk_(korvel::UrdfFk::from_urdf_text(tx_base_urdf, "synthetic hand").value()) {}

  bool right() const { return right_; }
  std::size_t finger_dof(std::size_t finger) const { return fk_.finger_dof(finger); }

  /// The coil poses in the transmitter frame of the hand model.
  std::array<CoilPose, 5> coil_poses(const FingerAngles& angles) {
    std::array<CoilPose, 5> out;
    for (std::size_t f = 0; f < 5; ++f) {
      fk_.fingers[f].update(angles[f]);
      const auto& end = fk_.fingers[f].end_pose;
      out[f] = {end.translation, end.rotation.normalized()};
    }
    return out;
  }

  /// A pose of the transmitter frame in the solver's axes.
  CoilPose to_solver_axes(const CoilPose& hand) const {
    Eigen::Vector3d p = hand.position;
    Eigen::Quaterniond q = hand.orientation;
    if (right_) {  // undo the half-turn about z
      p.x() = -p.x();
      p.y() = -p.y();
      q = Eigen::Quaterniond(q.w(), -q.x(), -q.y(), q.z());
    }
    const Eigen::Quaterniond a(-0.5, 0.5, 0.5, -0.5);  // (x, y, z, w) = (0.5, 0.5, -0.5, -0.5)
    const Eigen::Quaterniond b(0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5));
    return {Eigen::Vector3d(-p.x(), p.z(), p.y()), b.conjugate() * q * a.conjugate()};
  }

  std::vector<CoilPose> solver_poses(const std::array<CoilPose, 5>& hand) const {
    std::vector<CoilPose> out;
    for (const auto& c : hand) out.push_back(to_solver_axes(c));
    return out;
  }

 private:
  bool right_;
  korvel::UrdfFk fk_;
};

}  // namespace ovix::test::glove_synth
