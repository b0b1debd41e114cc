#pragma once

// One finger's kinematic chain cut out of the hand-model URDF: the joints from the link "wrist"
// to the finger's distal link, the fixed transforms from the distal link to the fingertip and
// to the finger's EMF receiver coil, and the wrist-to-transmitter transform. Rotations are 3×3
// matrices acting on column vectors; a joint's origin rotation maps child-link coordinates into
// the parent link's; every result is in the wrist frame; metres and radians; 64-bit floats.

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk::algorithms {

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
/// A positional Jacobian: 3 rows, one column per movable joint (at most 5).
using TipJacobian = Eigen::Matrix<double, 3, Eigen::Dynamic, 0, 3, 5>;

/// The five finger names in finger order (thumb first).
inline constexpr std::string_view kFingerNames[5] = {"thumb", "index", "middle", "ring", "pinky"};

/// The most joints a chain may hold between the wrist and the distal link.
inline constexpr std::size_t kMaxChainJoints = 16;

struct ChainJoint {
  Mat3 origin_rotation = Mat3::Identity();  ///< Rz(yaw)·Ry(pitch)·Rx(roll) of the origin
  Vec3 origin = Vec3::Zero();               ///< origin translation in the parent link
  bool movable = false;
  Vec3 axis = Vec3::UnitX();  ///< unit axis (movable joints)
};

struct FingerChain {
  /// The wrist ← transmitter rotation and the transmitter origin in the wrist frame, from the
  /// joint "wrist" → "emf_tx_base".
  struct Transmitter {
    Mat3 rotation = Mat3::Identity();
    Vec3 origin = Vec3::Zero();
  };
  std::optional<Transmitter> tx;
  std::vector<ChainJoint> joints;         ///< wrist first, at most 16
  std::size_t movable_count = 0;          ///< 5 for the thumb, 4 for the other fingers
  Mat3 coil_rotation = Mat3::Identity();  ///< distal ← coil
  Vec3 coil_offset = Vec3::Zero();        ///< coil origin in the distal frame
  Vec3 tip_offset = Vec3::Zero();         ///< fingertip in the distal frame

  /// The chain of `finger` ("thumb", "index", "middle", "ring", "pinky"), or the first failure
  /// as a text ("unknown finger {}", "urdf parse: {}", "{}: chain loop", "{}: chain root is {},
  /// expected wrist", "{}: unsupported joint type {} ({})", "{}: joints [..], expected [..]",
  /// "{}: missing {}").
  static Result<FingerChain, std::string> from_urdf(std::string_view urdf_text,
                                                    std::string_view finger);
};

/// Rotation by `angle` about the unit `axis` (right-handed).
Mat3 axis_rotation(const Vec3& axis, double angle);

/// (base · (distal → wrist rotation), distal angular velocity in the distal frame) at joint
/// angles `q` and rates `qd` (one per movable joint, chain order; at least `movable_count` of
/// each). The walk starts from `base`, so a product with it costs nothing.
std::pair<Mat3, Vec3> distal_kinematics(const FingerChain& chain, std::span<const double> q,
                                        std::span<const double> qd, const Mat3& base);
/// (distal → wrist rotation, distal angular velocity in the distal frame).
inline std::pair<Mat3, Vec3> distal_kinematics(const FingerChain& chain, std::span<const double> q,
                                               std::span<const double> qd) {
  return distal_kinematics(chain, q, qd, Mat3::Identity());
}
/// The distal → wrist rotation at `q`.
Mat3 distal_rotation(const FingerChain& chain, std::span<const double> q);
/// The unit direction, in the distal frame, of movable joint `j`'s axis at `q`.
Vec3 axis_direction(const FingerChain& chain, std::size_t j, std::span<const double> q);
/// The fingertip in the wrist frame and its positional Jacobian (3 × `movable_count`).
std::pair<Vec3, TipJacobian> tip_and_jacobian(const FingerChain& chain, std::span<const double> q);
/// (transmitter ← coil rotation, coil position in the transmitter frame) at `q`; meaningful
/// only when `chain.tx` is present (identity transform otherwise).
std::pair<Mat3, Vec3> coil_pose_at(const FingerChain& chain, std::span<const double> q);

/// The rotation vector of a rotation matrix (the axis times the angle in [0, π]).
Vec3 rotation_log(const Mat3& r);
/// `rotation_log` of each of `r` into `out` (at least as long), the same values.
void rotation_logs(std::span<const Mat3> r, std::span<Vec3> out);

}  // namespace ovix::sdk::algorithms
