#pragma once

// The fixed wrist-to-transmitter transform of a glove's hand model: where the glove's
// electromagnetic transmitter sits on the wrist, read from the model's robot description.

#include <array>
#include <string_view>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// A rigid transform in single precision: unit quaternion (x, y, z, w) and translation.
struct RigidTransformF {
  std::array<float, 4> rotation{0, 0, 0, 1};
  std::array<float, 3> translation{0, 0, 0};
};

/// The quaternion (x, y, z, w) of fixed-axis roll, pitch, yaw (X, then Y, then Z).
std::array<double, 4> quaternion_from_rpy(double roll, double pitch, double yaw) noexcept;

class HandIkSolver {
 public:
  /// From the robot description text: the origin of the first joint named
  /// "emf_tx_base_fixed"; the identity (with a warning) when there is none. A text that does
  /// not parse fails with `Internal` "Failed to parse URDF string: {}".
  static Result<HandIkSolver, SdkError> from_urdf(std::string_view urdf);

  const RigidTransformF& wrist_to_emf_tx() const noexcept { return wrist_to_emf_tx_; }

 private:
  RigidTransformF wrist_to_emf_tx_;
};

}  // namespace ovix::sdk
