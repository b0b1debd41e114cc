#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "korvel/hand/math.hpp"

namespace ovix::korvel {

/// The measured pose of a finger's receiver coil in the transmitter frame (mm).
struct FingerObservation {
  Vec3 position = Vec3::Zero();
  Mat3 rotation = Mat3::Identity();
};

/// One recorded calibration pose. The name selects the pose-kind terms ("palmFlat",
/// "tableTop", "pinchLoop_index", "pinchLoop_middle", "pinchLoop_ring", "pinchLoop_pinky").
struct CalibrationPose {
  std::string name;
  std::array<FingerObservation, 5> observations;  ///< thumb first
  std::optional<std::array<double, 21>> theta_ref;
  bool seed_by_ik = false;  ///< starting angles come from per-finger IK
};

/// Mirror image across the XZ plane: (x, −y, z) and S·R·S with S = diag(1, −1, 1).
FingerObservation mirror_observation_y(const FingerObservation& o);
/// Copies of the poses with every observation mirrored (names and angles unchanged).
std::vector<CalibrationPose> mirror_poses_y(const std::vector<CalibrationPose>& poses);

/// Target finger (1..4) of a "pinchLoop_" pose name, 0 for names without that prefix; a
/// prefixed name that names no finger is a broken invariant ("unknown pinchLoop pose: …").
std::size_t pinch_target(const std::string& name);

}  // namespace ovix::korvel
