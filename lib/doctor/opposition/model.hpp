#pragma once

// The rigid-body model of the second-generation hand that the thumb-opposition test drives:
// two constant models (left and right, model id "hand2-studio-mjcf-baked/v1"), forward
// kinematics, the joint-space mass matrix (composite rigid bodies plus the rotors'
// armature), the gravity and velocity-product torques (Newton-Euler at zero acceleration),
// point Jacobians, and the fingertip task frames pressed against each other.
//
// Kinematics (body poses, joint axes, fingertip and pad points) are the hand's own. The
// inertial numbers are ours: the hand description they would be baked from is not at hand, so
// every body is a solid cylinder of its listed mass along its segment (from its origin to its
// child's origin, or to the fingertip point on a distal body), 7 mm in radius, its centre mid-
// segment and its principal frame the body frame. They give the mass matrix and the bias
// torques the right structure and magnitude, not the real hand's exact values.
//
// Twenty joints, one per body: finger k (0 thumb ... 4 pinky) owns bodies 4k to 4k+3 from the
// palm outwards; body 4k+3 is the finger's distal body. Lengths in metres, angles in radians.

#include <Eigen/Dense>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "doctor/opposition/kernels.hpp"

namespace ovix::doctor::opposition {

inline constexpr const char* kModelId = "hand2-studio-mjcf-baked/v1";

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using JointVector = Eigen::Matrix<double, kJoints, 1>;
using MassMatrix = Eigen::Matrix<double, kJoints, kJoints>;
using PointJacobian = Eigen::Matrix<double, 3, kJoints>;

/// (w, x, y, z).
using Quat = std::array<double, 4>;
using Triple = std::array<double, 3>;

struct BakedBody {
  Quat orientation;          ///< the body frame in its parent's at joint angle 0
  Quat inertia_orientation;  ///< the principal inertia frame in the body frame
  Triple position;           ///< the body's (and its joint's) origin in the parent frame
  Triple axis;               ///< the joint axis in the body frame
  double armature;           ///< rotor inertia on the mass matrix diagonal
  double mass;
  Triple center_of_mass;  ///< in the body frame
  Triple principal_inertia;
  std::int8_t parent;  ///< -1 for the finger roots 0, 4, 8, 12, 16
};

struct BakedHandModel {
  const char* name;  ///< "left" or "right"
  Triple base_position;
  Quat base_orientation;
  Triple gravity;
  std::array<BakedBody, kJoints> bodies;
  std::array<Triple, kFingers> tip_offsets;         ///< fingertip points, distal body frames
  std::array<Triple, kFingers> pad_points;          ///< pad surface points, distal body frames
  std::array<Triple, kFingers> pad_contact_points;  ///< pad point − depth × pad normal
  std::array<Triple, kFingers> pad_normals;         ///< outward unit normals, distal body frames
  std::array<double, kFingers> task_point_longitudinal_m;
  std::array<double, kFingers> task_point_lateral_m;
  std::array<double, kFingers> task_point_depth_m;
};

/// The model of a side: 0 left, any other value right.
const BakedHandModel& baked_hand_model(std::uint8_t side);

/// Rotation of a quaternion (w, x, y, z), normalised first; the identity when its norm is at
/// most 1e-12 or not finite.
Mat3 quaternion_rotation(const Quat& q);
/// Rodrigues' rotation about `axis` (not renormalised) by `angle`.
Mat3 axis_rotation(const Vec3& axis, double angle);

/// Every body in the world frame: its origin, its rotation after its own joint and its joint
/// axis.
struct KinematicState {
  std::array<Vec3, kJoints> origins;
  std::array<Mat3, kJoints> rotations;
  std::array<Vec3, kJoints> axes;
};

void forward_kinematics(const BakedHandModel& model, const JointVector& q, KinematicState& out);
KinematicState forward_kinematics(const BakedHandModel& model, const JointVector& q);
MassMatrix mass_matrix(const BakedHandModel& model, const KinematicState& kinematics);
/// Gravity plus velocity-product torques at the state's positions and `velocities`.
JointVector bias_torques(const BakedHandModel& model, const KinematicState& kinematics,
                         const JointVector& velocities);

/// The model of one side with its last evaluated state. `update` allocates nothing.
class PureModel {
 public:
  explicit PureModel(std::uint8_t side);

  const BakedHandModel& model() const { return *model_; }
  std::uint8_t side() const { return side_; }
  JointVector& positions() { return positions_; }
  JointVector& velocities() { return velocities_; }
  const JointVector& positions() const { return positions_; }
  const JointVector& velocities() const { return velocities_; }
  const KinematicState& kinematics() const { return kinematics_; }
  const JointVector& bias_torques() const { return bias_; }
  /// The identity: joint i is column i.
  const std::array<std::size_t, kJoints>& column_of_joint() const { return column_of_joint_; }

  void zero_velocities() { velocities_.setZero(); }
  /// Recomputes the kinematics and the bias torques from the stored positions and velocities.
  void update();

  /// The body's world origin and rotation (body below 20; std::out_of_range otherwise).
  const Vec3& body_position(std::size_t body) const;
  const Mat3& body_rotation(std::size_t body) const;
  /// A distal body's fingertip point, any other body's centre of mass, in the world.
  Vec3 body_point(std::size_t body) const;
  /// For the joints from `body` to its finger's root: a_j × (point − o_j) (first) and
  /// a_j × direction (second); other columns zero. std::out_of_range ("body id {} is out of
  /// range") above 19.
  std::pair<PointJacobian, PointJacobian> point_jacobians(const Vec3& point, const Vec3& direction,
                                                          std::size_t body) const;
  MassMatrix mass_matrix() const;

 private:
  const BakedHandModel* model_;
  std::uint8_t side_;
  JointVector positions_ = JointVector::Zero();
  JointVector velocities_ = JointVector::Zero();
  KinematicState kinematics_;
  JointVector bias_ = JointVector::Zero();
  std::array<std::size_t, kJoints> column_of_joint_{};
};

/// The columns of the listed joints, in list order, through `column_of_joint`.
DenseMatrix select_joint_columns(const DenseMatrix& matrix,
                                 const std::array<std::size_t, kJoints>& column_of_joint,
                                 std::span<const std::size_t> joints);

/// Per finger (thumb to pinky): longitudinal offsets, lateral offsets, pad depths.
struct TaskPointOffsets {
  std::array<double, kFingers> task_point_longitudinal_m{};
  std::array<double, kFingers> task_point_lateral_m{};
  std::array<double, kFingers> task_point_depth_m{};
};
/// The model's own offsets.
TaskPointOffsets baked_task_point_offsets(const BakedHandModel& model);

/// Per finger, in the frame of its distal body.
struct TaskFrames {
  std::array<std::size_t, kFingers> tip_bodies{3, 7, 11, 15, 19};
  std::array<std::size_t, kFingers> slots{0, 1, 2, 3, 4};
  std::array<std::size_t, kFingers> slots_2{0, 1, 2, 3, 4};
  std::array<Vec3, kFingers> base_points;
  std::array<Vec3, kFingers> task_points;
  std::array<Vec3, kFingers> pad_points;
  std::array<Vec3, kFingers> pad_contact_points;
  std::array<Vec3, kFingers> pad_normals;
  std::array<Vec3, kFingers> longitudinal_axes;
  std::array<Vec3, kFingers> lateral_axes;
};

inline constexpr const char* kInvalidOffsets = "invalid task point offsets";
inline constexpr const char* kReprojectionRefused =
    "runtime task-point re-projection requires collision geometry; use baked offsets";

/// The task frames of the baked offsets (others are refused) on the pad points or the given
/// base points.
Result<TaskFrames, std::string> project_task_frames(
    const BakedHandModel& model, const TaskPointOffsets& offsets,
    const std::optional<std::array<Vec3, kFingers>>& base_points = {});

}  // namespace ovix::doctor::opposition
