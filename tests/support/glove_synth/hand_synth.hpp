#pragma once

// Test support: a synthetic glove hand. From joint angles of each finger, the receiver-coil poses
// by forward kinematics of the side's built-in hand model rooted at the transmitter (the frame
// `emf_poses` reports in), and the same poses in the EMF solver's own axes (the EMF poses
// handler's axis change and right-hand turn undone), from which `emf_synth.hpp` makes raw frames.

#include <array>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "korvel/fk/urdf_fk.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/device/glove/handlers/emf_planes.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "support/glove_synth/emf_synth.hpp"

namespace ovix::test::glove_synth {

using FingerAngles = std::array<std::vector<double>, 5>;

class SynthHand {
 public:
  explicit SynthHand(sdk::HandSide side) : side_(side), fk_(load(side)) {}

  sdk::HandSide side() const { return side_; }

  /// Random angles inside the sampling limits of the hemisphere search.
  FingerAngles random_angles(std::mt19937& rng) const {
    FingerAngles angles;
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j = 0; j < fk_.finger_dof(f); ++j) {
        const auto s = sdk::glove::emf_plane_samples(f, j, side_);
        const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
        angles[f].push_back(std::uniform_real_distribution<double>(*lo, *hi)(rng));
      }
    }
    return angles;
  }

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
    if (side_ == sdk::HandSide::Right) {  // undo the half-turn about z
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
  static korvel::UrdfFk load(sdk::HandSide side) {
    auto tx_base = korvel::reroot_to_tx_base(sdk::glove::builtin_hand_urdf(side));
    auto fk = korvel::UrdfFk::from_urdf_text(tx_base.value(), "built-in");
    return std::move(fk.value());
  }

  sdk::HandSide side_;
  korvel::UrdfFk fk_;
};

}  // namespace ovix::test::glove_synth
