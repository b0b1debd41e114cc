/*
 * Mirrors recorded observations across the XZ plane and turns a pose name into its pinch finger.
 */
#include "korvel/fit/pose.hpp"

#include "base/crash.hpp"

namespace ovix::korvel {

FingerObservation mirror_observation_y(const FingerObservation& o) {
  const Mat3 s = Vec3(1, -1, 1).asDiagonal();
  // Flipping on both sides keeps the determinant at +1, so the result is still a rotation.
  return {Vec3(o.position.x(), -o.position.y(), o.position.z()), s * o.rotation * s};
}

std::vector<CalibrationPose> mirror_poses_y(const std::vector<CalibrationPose>& poses) {
  std::vector<CalibrationPose> out = poses;
  for (CalibrationPose& p : out) {
    for (FingerObservation& o : p.observations) o = mirror_observation_y(o);
  }
  return out;
}

std::size_t pinch_target(const std::string& name) {
  // 0 is the thumb's own index, so it is free to mean no pinch.
  if (!name.starts_with("pinchLoop_")) return 0;
  if (name == "pinchLoop_index") return 1;
  if (name == "pinchLoop_middle") return 2;
  if (name == "pinchLoop_ring") return 3;
  if (name == "pinchLoop_pinky") return 4;
  ovix::base::crash("unknown pinchLoop pose: " + name);
}

}  // namespace ovix::korvel
