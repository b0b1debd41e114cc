#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvel/hand/math.hpp"

namespace ovix::korvel {

// The skeleton hand model of the glove and its closed-form finger forward kinematics.
// Millimetres and radians throughout. Bones run along the local −z axis; flexion joints turn
// about x, abduction joints about y, the thumb's cmc_rot about z.
//
// Finger indices: 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky. `theta` is the 21 joint angles
// of a hand: thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip (0..4), then mcp_flex, mcp_abd, pip,
// dip of index (5..8), middle (9..12), ring (13..16) and pinky (17..20).

inline constexpr std::size_t kFingerCount = 5;
inline constexpr std::size_t kThetaSize = 21;
inline constexpr std::array<std::size_t, kFingerCount> kThetaOffsets{0, 5, 9, 13, 17};

/// One finger's geometry.
struct FingerModel {
  Vec3 meta_pos = Vec3::Zero();    ///< base joints in the wrist frame, mm
  Vec3 bones = Vec3::Zero();       ///< proximal, middle, distal length, mm
  Vec3 emf_rx_pos = Vec3::Zero();  ///< receiver coil in the fingertip frame, mm
  Vec3 emf_rx_rpy = Vec3::Zero();  ///< receiver coil orientation in the fingertip frame, rad

  friend bool operator==(const FingerModel&, const FingerModel&) = default;
};

/// The hand: the transmitter-from-wrist transform B = [RPY(emf_tx_rpy) | emf_tx_pos] (the
/// wrist origin in the transmitter frame) and five fingers.
struct HandModel {
  Vec3 emf_tx_pos = Vec3::Zero();
  Vec3 emf_tx_rpy = Vec3::Zero();
  FingerModel thumb;
  std::vector<FingerModel> fingers;  ///< index, middle, ring, pinky

  /// Finger 0 is the thumb, finger k ≥ 1 is `fingers[k − 1]`.
  const FingerModel& finger(std::size_t index) const;

  /// The 61 calibration values: emf_tx_pos, emf_tx_rpy, then per finger (thumb first)
  /// meta_pos x, z, bones, emf_rx_pos, emf_rx_rpy. 17 + 11 · fingers.size() values in all.
  std::vector<double> to_vec() const;
  /// The inverse of `to_vec` for exactly 61 values; every `meta_pos` y comes from `tmpl`,
  /// which must have four non-thumb fingers (both invariants crash when broken).
  static HandModel from_vec(std::span<const double> values, const HandModel& tmpl);

  friend bool operator==(const HandModel&, const HandModel&) = default;
};

/// A pose: position and rotation (columns are the frame's x, y, z axes in the parent frame).
struct Frame {
  Vec3 position = Vec3::Zero();
  Mat3 rotation = Mat3::Identity();
};

/// One finger's forward kinematics: six frames (0 metacarpal, 1 after the two base rotations,
/// 2 end of proximal, 3 end of middle, 4 fingertip, 5 receiver coil) and, per joint, its axis
/// and rotation centre, all in the transmitter frame or, on request, the wrist frame.
struct FingerFk {
  std::array<Frame, 6> frames;
  std::array<Vec3, 5> axes;
  std::array<Vec3, 5> origins;
  std::size_t joint_count = 0;  ///< 5 for the thumb, 4 otherwise
};

/// Thumb chain; the first five angles are used.
FingerFk thumb_fk(const HandModel& model, std::span<const double> angles, bool in_wrist_frame);
/// Chain of `fingers[position]` (0 index .. 3 pinky); the first four angles are used.
FingerFk four_finger_fk(const HandModel& model, std::size_t position,
                        std::span<const double> angles, bool in_wrist_frame);
/// `thumb_fk` for finger 0, else `four_finger_fk` at finger − 1. Too few angles crash
/// ("thumb FK requires 5 DOF", "four-finger FK requires 4 DOF").
FingerFk finger_fk(const HandModel& model, std::size_t finger, std::span<const double> angles,
                   bool in_wrist_frame);
/// The six frames of `finger_fk` through the transmitter, carried into the wrist frame by
/// the inverse transmitter transform.
std::array<Frame, 6> finger_frames_in_wrist(const HandModel& model, std::size_t finger,
                                            std::span<const double> angles);

/// The inverse of [RPY(rpy) | position], again as (position, rpy).
std::pair<Vec3, Vec3> inverse_xyz_rpy(const Vec3& position, const Vec3& rpy);

/// First position of a finger's angles in `theta` (crashes above 4).
std::size_t theta_offset(std::size_t finger);

/// Squared distance of the fingertips (frame 4, wrist frame) of two fingers at `theta`,
/// divided by sigma².
double pinch_distance_cost(const HandModel& model, std::span<const double> theta, std::size_t first,
                           std::size_t second, double sigma);

using Jacobian6x5 = Eigen::Matrix<double, 6, 5>;

/// The skeleton model as the QP solver drives it: a copy of the model and each finger's last
/// forward kinematics (transmitter frame).
class HandModelFk {
 public:
  explicit HandModelFk(HandModel model) : model_(std::move(model)) {}

  const HandModel& model() const { return model_; }
  void set_angles(std::size_t finger, std::span<const double> angles);
  /// The receiver-coil frame of the finger's last `set_angles` (crashes before one).
  const Frame& end_pose(std::size_t finger) const;
  /// Geometric Jacobian of the coil: rows vx, vy, vz, ωx, ωy, ωz; columns the finger's
  /// joints (a long finger's fifth column is zero). Crashes before a `set_angles`.
  Jacobian6x5 root_jacobian(std::size_t finger) const;

 private:
  HandModel model_;
  std::array<std::optional<FingerFk>, kFingerCount> slots_;
};

}  // namespace ovix::korvel
