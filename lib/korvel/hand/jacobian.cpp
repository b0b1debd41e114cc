/*
 * Builds the sparse derivative of one finger frame by walking the kinematic chain from the
 * transmitter outwards and adding an entry for each variable that acts before that frame.
 * Translations contribute a fixed direction; rotations contribute their axis, and for the position
 * the cross product of axis and lever arm.
 */
#include "korvel/hand/jacobian.hpp"

#include "base/crash.hpp"

namespace ovix::korvel {
namespace {

/// Joints that act before frame `frame`: joints 0 .. count − 1.
std::size_t joints_before(bool thumb, std::size_t frame) {
  // Frames 4 and 5 have equal counts because the receiver is fixed to the last bone. A finger's
  // frame 2 adds a bone but no joint, whereas the thumb gains its third joint there.
  static constexpr std::size_t kThumb[6] = {0, 2, 3, 4, 5, 5};
  static constexpr std::size_t kFinger[6] = {0, 2, 2, 3, 4, 4};
  return thumb ? kThumb[frame] : kFinger[frame];
}

}  // namespace

PoseJacobian finger_pose_jacobian(const HandModel& model, const FingerFk& fk, std::size_t finger,
                                  std::size_t frame, std::size_t param_base, std::size_t theta_base,
                                  bool in_wrist_frame) {
  if (frame >= fk.frames.size()) ovix::base::crash("frame index out of range");
  PoseJacobian out;
  const Vec3& p = fk.frames[frame].position;
  out.frame_position = p;
  out.frame_rotation = fk.frames[frame].rotation;

  Mat3 rb = Mat3::Identity();
  if (!in_wrist_frame) {
    const Vec3& rpy = model.emf_tx_rpy;
    rb = rpy_matrix(rpy);
    // In Rz·Ry·Rx the roll is applied first, so pitch and yaw carry its axis along.
    const Vec3 w_roll = rot_z(rpy.z()) * rot_y(rpy.y()) * Vec3::UnitX();
    const Vec3 w_pitch(-std::sin(rpy.z()), std::cos(rpy.z()), 0);
    const Vec3 w_yaw = Vec3::UnitZ();
    const Vec3 arm = p - model.emf_tx_pos;
    out.position.push(0, Vec3::UnitX());
    out.position.push(1, Vec3::UnitY());
    out.position.push(2, Vec3::UnitZ());
    out.position.push(3, w_roll.cross(arm));
    out.position.push(4, w_pitch.cross(arm));
    out.position.push(5, w_yaw.cross(arm));
    out.rotation.push(3, w_roll);
    out.rotation.push(4, w_pitch);
    out.rotation.push(5, w_yaw);
  }
  out.position.push(param_base, rb.col(0));
  out.position.push(param_base + 1, rb.col(2));
  for (std::size_t bone = 0; bone < 3; ++bone) {
    // Bone 0 ends at frame 2, so it moves frames 2 to 5; bones run along local minus Z.
    if (frame >= bone + 2) {
      out.position.push(param_base + 2 + bone, -fk.frames[bone + 2].rotation.col(2));
    }
  }
  const std::size_t joints = joints_before(finger == 0, frame);
  // Catches an `fk` with four joints passed for the thumb.
  if (joints > fk.joint_count) ovix::base::crash("joint index out of range");
  for (std::size_t j = 0; j < joints; ++j) {
    out.position.push(theta_base + j, fk.axes[j].cross(p - fk.origins[j]));
    out.rotation.push(theta_base + j, fk.axes[j]);
  }
  if (frame == 5) {
    const Mat3& r4 = fk.frames[4].rotation;
    for (std::size_t k = 0; k < 3; ++k) out.position.push(param_base + 5 + k, r4.col(k));
    const Vec3& rpy = model.finger(finger).emf_rx_rpy;
    // `r4` already includes the transmitter rotation, so `rb` must not be applied again.
    out.rotation.push(param_base + 8, r4 * (rot_z(rpy.z()) * rot_y(rpy.y()) * Vec3::UnitX()));
    out.rotation.push(param_base + 9, r4 * Vec3(-std::sin(rpy.z()), std::cos(rpy.z()), 0));
    out.rotation.push(param_base + 10, r4 * Vec3::UnitZ());
  }
  return out;
}

}  // namespace ovix::korvel
