/*
 * Computes finger poses and coil Jacobians directly from bone lengths and joint angles, and
 * converts the hand model to and from a flat parameter vector. Both chain functions start at the
 * transmitter or wrist frame, apply the base rotations at one point, then alternate a bone step
 * with a flexion. `HandModelFk` stores such a result per finger, so `set_angles` must precede
 * `end_pose` and `root_jacobian`. Broken preconditions end in a crash instead of an error value.
 */
#include "korvel/hand/hand_model.hpp"

#include <string>

#include "base/crash.hpp"

namespace ovix::korvel {
namespace {

/// The transmitter-from-wrist transform, or the identity in the wrist frame.
Frame base_frame(const HandModel& model, bool in_wrist_frame) {
  Frame b;
  if (!in_wrist_frame) {
    b.rotation = rpy_matrix(model.emf_tx_rpy);
    b.position = model.emf_tx_pos;
  }
  return b;
}

/// f · T(0, 0, −length).
Frame along_bone(const Frame& f, double length) {
  // Column 2 is the frame's z axis, so the step is subtracted; the orientation carries over
  // unchanged.
  return {f.position - f.rotation.col(2) * length, f.rotation};
}

Frame coil_frame(const Frame& tip, const FingerModel& m) {
  // The coil offset is given in tip coordinates, so it is rotated before being added, and the
  // coil's own rotation multiplies on the right.
  return {tip.position + tip.rotation * m.emf_rx_pos, tip.rotation * rpy_matrix(m.emf_rx_rpy)};
}

}  // namespace

const FingerModel& HandModel::finger(std::size_t index) const {
  if (index == 0) return thumb;
  // Index 0 has returned above, so the subtraction cannot wrap.
  if (index - 1 >= fingers.size()) ovix::base::crash("finger index out of range");
  return fingers[index - 1];
}

// Leaves out the y of `meta_pos`, so the vector alone cannot restore a model; `from_vec` takes
// that value from its template.
std::vector<double> HandModel::to_vec() const {
  std::vector<double> v;
  // 6 transmitter values plus 11 for the thumb make 17; four more fingers bring it to 61.
  v.reserve(17 + 11 * fingers.size());
  auto push3 = [&v](const Vec3& a) { v.insert(v.end(), {a.x(), a.y(), a.z()}); };
  push3(emf_tx_pos);
  push3(emf_tx_rpy);
  auto push_finger = [&](const FingerModel& f) {
    v.push_back(f.meta_pos.x());
    v.push_back(f.meta_pos.z());
    push3(f.bones);
    push3(f.emf_rx_pos);
    push3(f.emf_rx_rpy);
  };
  push_finger(thumb);
  for (const FingerModel& f : fingers) push_finger(f);
  return v;
}

HandModel HandModel::from_vec(std::span<const double> values, const HandModel& tmpl) {
  if (values.size() != 61) {
    ovix::base::crash("HandModel::from_vec needs 61 values, got " + std::to_string(values.size()));
  }
  // The finger loop reads the template up to finger 4, that is `fingers[3]`.
  if (tmpl.fingers.size() < 4) ovix::base::crash("HandModel template needs four fingers");
  HandModel m;
  auto vec3 = [&values](std::size_t at) {
    return Vec3(values[at], values[at + 1], values[at + 2]);
  };
  m.emf_tx_pos = vec3(0);
  m.emf_tx_rpy = vec3(3);
  auto finger = [&](std::size_t f) {
    // Finger 2 starts at 28: `meta_pos` x and z at 28 and 29, bones from 30, coil position from
    // 33, coil angles from 36. This order must match `to_vec`.
    const std::size_t b = 6 + 11 * f;
    FingerModel out;
    out.meta_pos = Vec3(values[b], tmpl.finger(f).meta_pos.y(), values[b + 1]);
    out.bones = vec3(b + 2);
    out.emf_rx_pos = vec3(b + 5);
    out.emf_rx_rpy = vec3(b + 8);
    return out;
  };
  m.thumb = finger(0);
  m.fingers.reserve(4);
  for (std::size_t f = 1; f <= 4; ++f) m.fingers.push_back(finger(f));
  return m;
}

FingerFk thumb_fk(const HandModel& model, std::span<const double> angles, bool in_wrist_frame) {
  if (angles.size() < 5) ovix::base::crash("thumb FK requires 5 DOF");
  const FingerModel& m = model.thumb;
  const Frame b = base_frame(model, in_wrist_frame);
  FingerFk fk;
  fk.joint_count = 5;
  Frame f0{b.position + b.rotation * m.meta_pos, b.rotation};
  // The three base joints turn about one point; no bone lies between them.
  fk.origins[0] = fk.origins[1] = fk.origins[2] = f0.position;
  fk.axes[0] = f0.rotation.col(2);
  // Each axis is read after the joints before it have turned and before its own rotation is
  // applied, so it follows the earlier angles.
  const Mat3 mr = f0.rotation * rot_z(angles[0]);
  fk.axes[1] = mr.col(0);
  Frame f1{f0.position, mr * rot_x(angles[1])};
  // Frame 1 holds the z and x turns only. The third base rotation, about y, enters with frame 2,
  // so this axis is taken from frame 1.
  fk.axes[2] = f1.rotation.col(1);
  // The turn comes before the bone step, so the proximal bone swings with angle 2.
  Frame f2 = along_bone({f1.position, f1.rotation * rot_y(angles[2])}, m.bones[0]);
  fk.origins[3] = f2.position;
  fk.axes[3] = f2.rotation.col(0);
  Frame f3 = along_bone({f2.position, f2.rotation * rot_x(angles[3])}, m.bones[1]);
  fk.origins[4] = f3.position;
  fk.axes[4] = f3.rotation.col(0);
  Frame f4 = along_bone({f3.position, f3.rotation * rot_x(angles[4])}, m.bones[2]);
  fk.frames = {f0, f1, f2, f3, f4, coil_frame(f4, m)};
  return fk;
}

FingerFk four_finger_fk(const HandModel& model, std::size_t position,
                        std::span<const double> angles, bool in_wrist_frame) {
  if (angles.size() < 4) ovix::base::crash("four-finger FK requires 4 DOF");
  if (position >= model.fingers.size()) ovix::base::crash("finger index out of range");
  const FingerModel& m = model.fingers[position];
  const Frame b = base_frame(model, in_wrist_frame);
  FingerFk fk;
  fk.joint_count = 4;
  Frame f0{b.position + b.rotation * m.meta_pos, b.rotation};
  fk.origins[0] = fk.origins[1] = f0.position;
  fk.axes[0] = f0.rotation.col(0);
  const Mat3 mr = f0.rotation * rot_x(angles[0]);
  // The abduction axis is y as already tilted by the flexion in angle 0.
  fk.axes[1] = mr.col(1);
  Frame f1{f0.position, mr * rot_y(angles[1])};
  // Both base rotations are in frame 1 here, so this step only moves along the bone, unlike the
  // thumb's.
  Frame f2 = along_bone(f1, m.bones[0]);
  fk.origins[2] = f2.position;
  fk.axes[2] = f2.rotation.col(0);
  Frame f3 = along_bone({f2.position, f2.rotation * rot_x(angles[2])}, m.bones[1]);
  fk.origins[3] = f3.position;
  fk.axes[3] = f3.rotation.col(0);
  Frame f4 = along_bone({f3.position, f3.rotation * rot_x(angles[3])}, m.bones[2]);
  fk.frames = {f0, f1, f2, f3, f4, coil_frame(f4, m)};
  // There is no fifth joint, and Eigen vectors start uninitialised, so the spare slot is zeroed
  // explicitly.
  fk.axes[4] = fk.origins[4] = Vec3::Zero();
  return fk;
}

FingerFk finger_fk(const HandModel& model, std::size_t finger, std::span<const double> angles,
                   bool in_wrist_frame) {
  if (finger == 0) return thumb_fk(model, angles, in_wrist_frame);
  if (angles.size() < 4) ovix::base::crash("four-finger FK requires 4 DOF");
  // Finger 3 becomes position 2; a finger beyond the model's list crashes in the callee.
  return four_finger_fk(model, finger - 1, angles, in_wrist_frame);
}

std::array<Frame, 6> finger_frames_in_wrist(const HandModel& model, std::size_t finger,
                                            std::span<const double> angles) {
  // Frames come out relative to the transmitter and are then mapped by x_wrist = a·x + t. Asking
  // `finger_fk` for the wrist frame gives the same poses up to rounding.
  const FingerFk fk = finger_fk(model, finger, angles, false);
  const auto [t, r] = inverse_xyz_rpy(model.emf_tx_pos, model.emf_tx_rpy);
  const Mat3 a = rpy_matrix(r);
  std::array<Frame, 6> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = {a * fk.frames[i].position + t, a * fk.frames[i].rotation};
  }
  return out;
}

std::pair<Vec3, Vec3> inverse_xyz_rpy(const Vec3& position, const Vec3& rpy) {
  // For a rotation matrix the transpose is the inverse, so p' = R·p + t is undone by Rᵀ·p' − Rᵀ·t.
  const Mat3 q = rpy_matrix(rpy).transpose();
  return {-(q * position), matrix_rpy(q)};
}

std::size_t theta_offset(std::size_t finger) {
  if (finger >= kFingerCount) ovix::base::crash("internal error: entered unreachable code");
  return kThetaOffsets[finger];
}

double pinch_distance_cost(const HandModel& model, std::span<const double> theta, std::size_t first,
                           std::size_t second, double sigma) {
  auto slice = [&theta](std::size_t finger) {
    const std::size_t at = theta_offset(finger);
    const std::size_t n = finger == 0 ? 5 : 4;
    // The pinky needs 17 + 4 = 21 angles, so a shorter `theta` crashes here instead of yielding a
    // span past its end.
    if (at + n > theta.size()) ovix::base::crash("theta slice out of range");
    return theta.subspan(at, n);
  };
  const Vec3 a = finger_frames_in_wrist(model, first, slice(first))[4].position;
  const Vec3 b = finger_frames_in_wrist(model, second, slice(second))[4].position;
  // Fingertips 6 mm apart with a sigma of 3 cost 36 / 9 = 4.
  return (a - b).squaredNorm() / (sigma * sigma);
}

void HandModelFk::set_angles(std::size_t finger, std::span<const double> angles) {
  if (finger >= kFingerCount) ovix::base::crash("finger index out of range");
  // Replaces the whole cached result; the other fingers keep theirs.
  slots_[finger] = finger_fk(model_, finger, angles, false);
}

const Frame& HandModelFk::end_pose(std::size_t finger) const {
  // The range test comes first, so an invalid finger never indexes `slots_`.
  if (finger >= kFingerCount || !slots_[finger]) {
    ovix::base::crash("set_angles must be called before end_pose");
  }
  return slots_[finger]->frames[5];
}

Jacobian6x5 HandModelFk::root_jacobian(std::size_t finger) const {
  if (finger >= kFingerCount || !slots_[finger]) {
    ovix::base::crash("set_angles must be called before root_jacobian");
  }
  const FingerFk& fk = *slots_[finger];
  const Vec3& p = fk.frames[5].position;
  Jacobian6x5 j = Jacobian6x5::Zero();
  // Stops at the finger's joint count, leaving the fifth column of a long finger at the zero set
  // above.
  for (std::size_t k = 0; k < fk.joint_count; ++k) {
    // Lever arm from the joint's centre to the coil, in the transmitter frame: axis x with a coil
    // 50 mm along −z gives (0, 50, 0) mm per radian.
    j.block<3, 1>(0, k) = fk.axes[k].cross(p - fk.origins[k]);
    j.block<3, 1>(3, k) = fk.axes[k];
  }
  return j;
}

}  // namespace ovix::korvel
