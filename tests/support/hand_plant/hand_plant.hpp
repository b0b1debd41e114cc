#pragma once

// A simulated second-generation hand for the thumb-opposition tests: twenty joints, each a
// motor under its own MIT law
//
//   tau = kp (q* - q) + kd (qd* - qd) + tau*      (capped by the joint's effort limit)
//
// driving the inertia the hand model gives the joint (its mass-matrix diagonal, rotor armature
// included) against gravity and a little viscous damping. The thumb's and each finger's task
// points (the pads the opposition test presses together) never come closer than a contact gap:
// a step that would bring them closer is undone for the thumb and that finger; touching pads
// stick until the command takes them apart. So a pressing finger holds its position while the
// torques, and the currents that follow them, rise with the command. A disabled hand applies no
// torque and its geared joints hold where they are.
//
// ovix-sim's second-generation hand runs one of these behind its realtime stream, and the
// in-process tests run one directly beside the controller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "doctor/opposition/model.hpp"

namespace ovix::test {

using PlantJoints = std::array<double, 20>;

/// Every joint `v`.
inline PlantJoints all_joints(double v) {
  PlantJoints a;
  a.fill(v);
  return a;
}

struct PlantCommand {
  double position = 0;
  double velocity = 0;
  double effort = 0;
};
using PlantCommandFrame = std::array<PlantCommand, 20>;

struct HandPlantSettings {
  double damping = 0.002;           ///< N m s / rad, every joint
  double contact_gap_m = 0.0035;    ///< closest approach of the thumb's and a finger's task points
  double current_per_torque = 2.0;  ///< A per N m of applied torque
  double substep_s = 0.0005;        ///< integration step
  /// How long the joints' inertias and gravity torques, which follow the pose slowly, are used
  /// before they are taken again (the contact check runs every substep).
  double dynamics_refresh_s = 0.0025;
  /// Per finger (1 index to 4 pinky; 0 unused): added to the contact gap, so that a finger can be
  /// put out of the thumb's reach.
  std::array<double, 5> extra_gap_m{};
};

class HandPlant {
 public:
  /// `side` 0 left, any other value right. Joints at 0, at rest, disabled, gains 0, limits 1 N m.
  explicit HandPlant(std::uint8_t side, HandPlantSettings settings = {});

  void set_gains(const PlantJoints& kp, const PlantJoints& kd);
  void set_effort_limits(const PlantJoints& limits);
  /// Enabling holds the present positions (the command becomes "stay here", no feed-forward).
  void set_enabled(bool enabled);
  bool enabled() const { return enabled_; }
  /// Held until the next command.
  void command(const PlantCommandFrame& command);
  /// Places the joints (at rest); the command follows them.
  void set_positions(const PlantJoints& positions);

  /// Integrates `seconds` (at most 1 s at a time; longer gaps count as 1 s).
  void advance(double seconds);

  const PlantJoints& positions() const { return q_; }
  const PlantJoints& velocities() const { return v_; }
  /// The torques applied in the last step.
  const PlantJoints& efforts() const { return tau_; }
  /// current_per_torque x the applied torque; 0 while disabled.
  PlantJoints currents() const;
  /// The distance between the thumb's and finger f's (1-4) task points.
  double task_point_distance(std::size_t finger) const;
  /// The thumb's and finger f's task points are within 0.2 mm of their contact gap.
  bool touching(std::size_t finger) const;
  double contact_gap(std::size_t finger) const;

 private:
  void substep(double h);
  /// The task points of the commanded positions.
  void commanded_pose();
  void task_points(const doctor::opposition::KinematicState& k,
                   std::array<doctor::opposition::Vec3, 5>& out) const;

  /// Takes the joints' inertias (the mass matrix's diagonal) and gravity torques at the
  /// present pose.
  void refresh_dynamics();

  const doctor::opposition::BakedHandModel* model_;
  HandPlantSettings settings_;
  doctor::opposition::TaskFrames frames_;
  doctor::opposition::KinematicState kinematics_;
  doctor::opposition::KinematicState trial_;
  PlantJoints q_{}, v_{}, tau_{};
  PlantJoints inertia_{}, gravity_{};
  /// Simulated time since refresh_dynamics; none after a jump of the pose.
  std::optional<double> dynamics_age_s_;
  PlantJoints kp_{}, kd_{}, limit_{};
  PlantCommandFrame command_{};
  std::array<doctor::opposition::Vec3, 5> commanded_points_;
  bool enabled_ = false;
};

}  // namespace ovix::test
