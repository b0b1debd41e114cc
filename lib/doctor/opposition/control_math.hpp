#pragma once

// Pieces of the thumb-opposition controller's arithmetic that stand on their own: the
// compression axis between two opposing task frames, the pressing axis filter, the reference
// update with its speed, exact-joint and lead rules, the internal-force efforts and the active
// joints of a finger's trial.

#include <array>
#include <optional>
#include <span>
#include <string>

#include "doctor/opposition/config.hpp"
#include "doctor/opposition/model.hpp"

namespace ovix::doctor::opposition {

/// Joints 0-3 (the thumb), then 4f to 4f+3, for finger f in 1-4.
std::array<std::size_t, 8> active_joints(std::size_t finger);

struct CompressionAxis {
  bool valid = false;
  Vec3 axis = Vec3::Zero();
  double alignment = 0;
};

/// u = normalised (n_thumb − n_finger), v = normalised (finger link origin − thumb link
/// origin); valid when n_thumb · n_finger is finite and at most the normal threshold and
/// u · v reaches the alignment minimum; the axis is v.
CompressionAxis compression_axis(const Vec3& thumb_normal, const Vec3& finger_normal,
                                 const Vec3& thumb_link_origin, const Vec3& finger_link_origin,
                                 const OppositionControllerConfig& config);

struct AxisFilter {
  bool initialised = false;
  Vec3 axis = Vec3::Zero();
};
/// Blends a new axis into the filter (flipped first when it points against the filtered one,
/// weight min(dt / filter time, 1)); the axis to use this step, or none.
std::optional<Vec3> filter_pressing_axis(AxisFilter& filter, const CompressionAxis& fresh,
                                         double dt, double filter_time_s);

/// The command trajectory of the controller.
struct ReferenceState {
  JointArray reference{};
  bool lead_saturated = false;
};
struct ReferenceStep {
  JointArray positions{};
  JointArray velocities{};
  JointArray efforts{};
};
/// Moves the reference toward `target` by at most the speed limit times dt; exact joints take
/// the target (velocity 0); lead joints stay within the lead limit of the measured positions
/// and set the lead-saturated flag when any of them ends at it.
ReferenceStep advance_reference(ReferenceState& state, const JointArray& target, double dt,
                                const OppositionControllerConfig& config,
                                const std::optional<JointArray>& efforts,
                                std::span<const std::size_t> exact_joints,
                                const JointArray* measured,
                                std::span<const std::size_t> lead_joints);

/// For each active joint j: clamp(Σ_k (J_thumb[k][j] − J_finger[k][j]) F a_k, ±1); all others
/// 0; all 0 when F is 0.
JointArray internal_force_efforts(const PointJacobian& thumb, const PointJacobian& finger,
                                  std::size_t finger_index, const Vec3& axis, double force_n);

}  // namespace ovix::doctor::opposition

namespace ovix::doctor::opposition {

/// The controller's hand model: the model of one side at the measured positions, its task
/// frames and the direction each finger's abduction joint swings toward the thumb.
struct ControllerModel {
  std::optional<PureModel> model;
  TaskFrames frames;
  std::array<double, kFingers> park_signs{1, 1, 1, 1, 1};
};
/// Loads the side's model when another (or none) is loaded: joints at 0, the task frames of the
/// configuration's offsets (their error returned), the park signs.
Result<void, std::string> ensure_model(ControllerModel& state, std::uint8_t side,
                                       const OppositionControllerConfig& config);

/// A finger's task point and normal in the world with their Jacobians, at the model's positions.
struct TaskFrame {
  Vec3 point = Vec3::Zero();
  Vec3 normal = Vec3::Zero();
  PointJacobian point_jacobian = PointJacobian::Zero();
  PointJacobian normal_jacobian = PointJacobian::Zero();
};
TaskFrame finger_task_frame(const ControllerModel& state, std::size_t finger);

/// The approach's weighted least-squares system in the eight active joints: 11 rows (position
/// and regularization), 12 with the normal-opposition row.
struct ApproachSystem {
  DenseMatrix a;
  DenseVector b;
};
ApproachSystem approach_system(const TaskFrame& thumb, const TaskFrame& finger,
                               std::size_t finger_index, const JointArray& regularization_reference,
                               const JointArray& measured,
                               const OppositionControllerConfig& config);

/// The pressing step's positions: the preparation target, with the active joints at the
/// measured positions plus the tangential correction and the null-space posture term (scaled
/// down to the offset limit); the measured positions alone without a valid axis or with
/// position control off.
JointArray pressing_posture_command(const ControllerModel& state, const JointArray& measured,
                                    std::size_t finger, const CompressionAxis& axis,
                                    const Vec3& entry_difference, const Vec3& current_difference,
                                    const JointArray& preparation_target,
                                    const JointArray& entry_positions,
                                    const OppositionControllerConfig& config);

}  // namespace ovix::doctor::opposition
