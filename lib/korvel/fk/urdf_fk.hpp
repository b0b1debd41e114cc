#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "korvel/error.hpp"
#include "korvel/hand/math.hpp"

namespace ovix::korvel {

// Forward kinematics over a hand URDF in the tx-base form: five flat joint chains from the
// root (the transmitter) to each finger's receiver coil. "World" is the root link's frame;
// lengths are in the description's units (metres for hand descriptions).

/// A rigid transform: unit quaternion (x, y, z, w) then translation. A ∘ B has rotation
/// qA·qB and translation qA(tB) + tA.
struct RigidTransform {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Vec3 translation = Vec3::Zero();

  RigidTransform operator*(const RigidTransform& b) const {
    return {rotation * b.rotation, rotation * b.translation + translation};
  }
  /// x, y, z, w, tx, ty, tz.
  std::array<double, 7> to_array() const;
};

inline constexpr std::size_t kMaxFingerDof = 5;

enum class ChainJointKind { Fixed, Revolute, Prismatic };

struct ChainJoint {
  ChainJointKind kind = ChainJointKind::Fixed;
  Vec3 axis = Vec3::UnitX();  ///< unit length, joint frame
  RigidTransform origin;      ///< rotation normalised
};

/// One finger's chain and the caches of its last `update`.
struct UrdfFingerChain {
  std::vector<ChainJoint> joints;    ///< root first, coil joint last
  std::vector<Vec3> node_positions;  ///< world position of each joint frame
  std::size_t dof = 0;
  std::size_t tip_index = 0;
  std::array<std::size_t, 4> landmark_indices{};
  RigidTransform end_pose;  ///< world pose of the coil frame
  std::array<Vec3, kMaxFingerDof> dof_positions{};
  std::array<Vec3, kMaxFingerDof> dof_axes{};
  std::array<bool, kMaxFingerDof> dof_is_prismatic{};

  /// Consumes the first `dof` values (further ones are ignored; fewer is a broken
  /// precondition) and rewrites the caches (the node positions of the leading fixed joints,
  /// which never change, stay as `prepare` wrote them). Allocates nothing.
  void update(std::span<const double> values);

  /// Derives the constant parts of `update` from `joints`; the model calls it once its joints
  /// are read, and `joints` must not change afterwards.
  void prepare();

 private:
  /// The leading fixed joints: their world transforms never change, so `update` starts after
  /// them from the last one's world transform (node positions already in place).
  std::size_t fixed_prefix_ = 0;
  RigidTransform prefix_world_;
  /// Per joint, a revolute joint's local translation: its origin's rotation applied to the zero
  /// translation of its motion, plus the origin's translation, the same at every value.
  std::vector<Vec3> revolute_offsets_;
};

using ChainJacobian = Eigen::Matrix<double, 6, 5>;

struct UrdfFk {
  std::array<UrdfFingerChain, 5> fingers;
  RigidTransform wrist;  ///< world transform of "emf_tx_to_wrist"
  RigidTransform wrist_inverse;

  /// Loads a tx-base hand description. Errors: "Failed to load URDF {path}: {reader error}",
  /// "URDF missing joint '{name}'", "finger chain has {n} DOF, maximum supported is 5",
  /// "URDF missing landmark joint '{name}'".
  static Result<UrdfFk, Error> from_urdf_file(const std::string& path);
  /// The same from the description's text; `path` only names it in errors.
  static Result<UrdfFk, Error> from_urdf_text(std::string_view text, const std::string& path);

  std::size_t finger_dof(std::size_t finger) const { return fingers[finger].dof; }
  /// Landmarks 0..3 of a finger at `values`, in the wrist frame. Reads only.
  std::array<RigidTransform, 4> landmark_frames(std::size_t finger,
                                                std::span<const double> values) const;
  /// Geometric Jacobian of the coil origin from the finger's last update: rows vx, vy, vz,
  /// ωx, ωy, ωz; column k is DOF slot k (zero from `dof` on).
  ChainJacobian jacobian(std::size_t finger) const;
};

}  // namespace ovix::korvel
