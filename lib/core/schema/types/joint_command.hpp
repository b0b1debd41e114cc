#pragma once

// Joint commands and per-joint control parameters. Arrays and per-joint lists are in flat joint
// order (4f + s - 1); the command frames carry exactly 20 joints with no length on the wire. An
// offline joint reads as 255 in a control-mode list and as NaN in the float lists.

#include <array>
#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// The command of one joint.
struct JointCommand {
  static constexpr SchemaId kSchemaId = 314;
  /// Commanded joint position.
  float position = 0;
  /// Commanded joint velocity.
  float velocity = 0;
  /// Commanded joint effort.
  float effort = 0;
};
OVIX_FIELDS(JointCommand, position, velocity, effort);

/// One combined command for all joints; the value published on "joint_command".
struct JointCommandFrame {
  static constexpr SchemaId kSchemaId = 315;
  /// Sequence number of the command.
  std::uint32_t seq = 0;
  /// The command of each joint, flat joint order.
  std::array<JointCommand, 20> joints{};
};
OVIX_FIELDS(JointCommandFrame, seq, joints);

/// One joint's position set value.
struct PositionCmd {
  static constexpr SchemaId kSchemaId = 316;
  /// Commanded joint position, radians.
  float pos_rad_jnt_sv = 0;
};
OVIX_FIELDS(PositionCmd, pos_rad_jnt_sv);

/// Position set values of all 20 joints, flat joint order; no length travels with `joints`.
struct PositionCmdFrame {
  static constexpr SchemaId kSchemaId = 317;
  /// Sequence number of the command.
  std::uint32_t seq = 0;
  /// Element i commands the joint of flat index i.
  std::array<PositionCmd, 20> joints{};
};
OVIX_FIELDS(PositionCmdFrame, seq, joints);

/// One joint's velocity set value.
struct VelocityCmd {
  static constexpr SchemaId kSchemaId = 318;
  /// Commanded joint velocity, radians per second.
  float vel_rad_s_jnt_sv = 0;
};
OVIX_FIELDS(VelocityCmd, vel_rad_s_jnt_sv);

/// Velocity set values of all 20 joints, flat joint order; no length travels with `joints`.
struct VelocityCmdFrame {
  static constexpr SchemaId kSchemaId = 319;
  /// Sequence number of the command.
  std::uint32_t seq = 0;
  /// Element i commands the joint of flat index i.
  std::array<VelocityCmd, 20> joints{};
};
OVIX_FIELDS(VelocityCmdFrame, seq, joints);

/// The hand-level command, one list per quantity.
struct HandJointCommand {
  static constexpr SchemaId kSchemaId = 530;
  /// Sequence number of the command.
  std::uint32_t seq = 0;
  /// Commanded joint positions, one per joint.
  std::vector<double> position;
  /// Commanded joint velocities, one per joint.
  std::vector<double> velocity;
  /// Commanded joint efforts, one per joint.
  std::vector<double> effort;
};
OVIX_FIELDS(HandJointCommand, seq, position, velocity, effort);

/// The control mode of each joint (parameter "control_mode").
struct ControlModeVec {
  static constexpr SchemaId kSchemaId = 325;
  /// Control mode of each joint, flat joint order.
  std::vector<std::uint8_t> joints;
};
OVIX_FIELDS(ControlModeVec, joints);

/// The effort limit of each joint (parameter "effort_limit").
struct EffortLimitVec {
  static constexpr SchemaId kSchemaId = 324;
  /// Effort limit of each joint, flat joint order; a valid limit is finite and not negative.
  std::vector<float> joints;
};
OVIX_FIELDS(EffortLimitVec, joints);

/// The MIT-mode gains of one joint.
struct MitParam {
  static constexpr SchemaId kSchemaId = 272;
  /// Proportional gain.
  float kp = 0;
  /// Derivative gain.
  float kd = 0;
};
OVIX_FIELDS(MitParam, kp, kd);

/// The MIT gains of all joints (parameter "mit_params").
struct MitParams {
  static constexpr SchemaId kSchemaId = 280;
  /// Gains of each joint, flat joint order.
  std::vector<MitParam> joints;
};
OVIX_FIELDS(MitParams, joints);

/// The motion limits of one joint in position mode.
struct MotionProfile {
  static constexpr SchemaId kSchemaId = 347;
  /// Speed limit, radians per second.
  float speed_limit_rad_s = 0;
  /// Acceleration limit, radians per second squared.
  float accel_limit_rad_s2 = 0;
  /// Deceleration limit, radians per second squared.
  float decel_limit_rad_s2 = 0;
  /// Cut-off frequency of the low-pass filter on the command, hertz; 0 selects the firmware's
  /// default, and 1000 or more bypasses the filter.
  float cmd_lpf_hz = 0;
};
OVIX_FIELDS(MotionProfile, speed_limit_rad_s, accel_limit_rad_s2, decel_limit_rad_s2, cmd_lpf_hz);

/// The motion profiles of all joints (parameter "motion_profile").
struct MotionProfileVec {
  static constexpr SchemaId kSchemaId = 348;
  /// Profile of each joint, flat joint order.
  std::vector<MotionProfile> joints;
};
OVIX_FIELDS(MotionProfileVec, joints);

/// One joint's torque set value. Given as the motor's q-axis current.
struct TorqueCmd {
  static constexpr SchemaId kSchemaId = 320;
  /// Commanded q-axis current, amperes.
  float iq_a_sv = 0;
};
OVIX_FIELDS(TorqueCmd, iq_a_sv);

/// Torque set values of all 20 joints, flat joint order; no length travels with `joints`.
struct TorqueCmdFrame {
  static constexpr SchemaId kSchemaId = 321;
  /// Sequence number of the command.
  std::uint32_t seq = 0;
  /// Element i commands the joint of flat index i.
  std::array<TorqueCmd, 20> joints{};
};
OVIX_FIELDS(TorqueCmdFrame, seq, joints);

/// One joint's current set value. Given as the motor's q-axis current.
struct CurrentCmd {
  static constexpr SchemaId kSchemaId = 322;
  /// Commanded q-axis current, amperes.
  float iq_a_sv = 0;
};
OVIX_FIELDS(CurrentCmd, iq_a_sv);

/// Current set values of all 20 joints, flat joint order; no length travels with `joints`.
struct CurrentCmdFrame {
  static constexpr SchemaId kSchemaId = 323;
  /// Sequence number of the command.
  std::uint32_t seq = 0;
  /// Element i commands the joint of flat index i.
  std::array<CurrentCmd, 20> joints{};
};
OVIX_FIELDS(CurrentCmdFrame, seq, joints);

}  // namespace ovix::core
