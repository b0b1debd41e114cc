/*
 * Reads one joint's origin from URDF text and stores it as a quaternion and a translation. The
 * angles are converted in double precision and narrowed to float only when stored.
 */
#include "sdk/device/hand_ik.hpp"

#include <cmath>

#include "base/log/log.hpp"
#include "korvel/urdf/reader.hpp"

namespace ovix::sdk {

// This is the product q_z * q_y * q_x written out with half angles, so its length is 1 up to
// rounding. For a pitch of pi alone, sp is 1 and cp is 0, which gives (0, 1, 0, 0).
std::array<double, 4> quaternion_from_rpy(double roll, double pitch, double yaw) noexcept {
  const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
          cr * cp * cy + sr * sp * sy};
}

Result<HandIkSolver, SdkError> HandIkSolver::from_urdf(std::string_view urdf) {
  auto robot = korvel::urdf::parse_urdf(urdf);
  if (!robot) return fail(SdkError::internal("Failed to parse URDF string: " + robot.error()));
  HandIkSolver solver;
  const auto* joint = robot->find_joint("emf_tx_base_fixed");
  if (joint == nullptr) {
    OVIX_LOG_WARN("ovix_sdk::algorithms::hand_ik_solver",
                  "hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist→emf_tx "
                  "(downstream tf_static / tip_poses will be wrong)");
    // A new solver already holds the identity, so this still counts as success; only unparsable
    // text is an error.
    return solver;
  }
  const auto& o = joint->origin;
  const auto q = quaternion_from_rpy(o.rpy[0], o.rpy[1], o.rpy[2]);
  for (int i = 0; i < 4; ++i) solver.wrist_to_emf_tx_.rotation[i] = static_cast<float>(q[i]);
  for (int i = 0; i < 3; ++i) solver.wrist_to_emf_tx_.translation[i] = static_cast<float>(o.xyz[i]);
  return solver;
}

}  // namespace ovix::sdk
