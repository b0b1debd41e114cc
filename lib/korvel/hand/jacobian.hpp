#pragma once

#include <array>
#include <cstddef>

#include "korvel/hand/hand_model.hpp"

namespace ovix::korvel {

/// One column of a sparse Jacobian block: the derivative of a 3-vector by the variable of
/// column `column`.
struct JacobianEntry {
  std::size_t column = 0;
  Vec3 d = Vec3::Zero();
};

/// A short list of entries with fixed room, so building it allocates nothing.
template <std::size_t N>
struct EntryList {
  std::array<JacobianEntry, N> items;
  std::size_t size = 0;

  void push(std::size_t column, const Vec3& d) { items[size++] = {column, d}; }
  const JacobianEntry* begin() const { return items.data(); }
  const JacobianEntry* end() const { return items.data() + size; }
};

/// Derivatives of one frame of one finger by every variable that moves it.
struct PoseJacobian {
  EntryList<19> position;  ///< ∂p/∂x_c, mm per unit of x_c
  EntryList<11> rotation;  ///< angular rate Ω_c of the frame, in the frame of `rotation_matrix`
  Vec3 frame_position = Vec3::Zero();
  Mat3 frame_rotation = Mat3::Identity();
};

/// The analytic Jacobian of frame `frame` (0..5) of `finger`, whose forward kinematics `fk`
/// was computed from `model` with the same `in_wrist_frame`. Columns 0..5 are the transmitter
/// pose (left out in the wrist frame), the finger's eleven values start at `param_base`, its
/// joint angles at `theta_base`. An increment dv of column c turns the frame's rotation R into
/// about (I + [Ω_c dv]×)·R.
PoseJacobian finger_pose_jacobian(const HandModel& model, const FingerFk& fk, std::size_t finger,
                                  std::size_t frame, std::size_t param_base, std::size_t theta_base,
                                  bool in_wrist_frame);

}  // namespace ovix::korvel
