#pragma once

// Measured joint state. The joint of finger f (0 thumb .. 4 pinky) and segment s (1 to 4) has node
// id 5f + s and flat index 4f + (s - 1). `num_joints` beside `joints` is carried as a value of its
// own and never checked against the list.

#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"

namespace ovix::core {

/// The state of one joint.
struct JointStateEntry {
  static constexpr SchemaId kSchemaId = 329;
  /// Node id of the joint.
  std::uint8_t nid = 0;
  /// Joint position, radians (taken from `pos_rad_jnt_fb`).
  float position = 0;
  /// Joint velocity, radians per second (taken from `vel_rad_s_jnt_fb`).
  float velocity = 0;
  /// Joint effort (taken from `effort`).
  float effort = 0;
};
OVIX_FIELDS(JointStateEntry, nid, position, velocity, effort);

/// The state of all joints at one instant; the value of the virtual topic "joint_states".
struct JointStateFrame {
  static constexpr SchemaId kSchemaId = 330;
  /// Sequence number and time of the frame.
  FrameHeader header;
  /// Number of entries in `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the order of the source frame.
  std::vector<JointStateEntry> joints;
};
OVIX_FIELDS(JointStateFrame, header, num_joints, joints);

/// The realtime feedback of one joint.
struct RealtimeStreamEntry {
  static constexpr SchemaId kSchemaId = 290;
  /// Node id of the joint.
  std::uint8_t nid = 0;
  /// Status word of the joint node.
  std::uint32_t status_word = 0;
  /// Measured joint position, radians.
  float pos_rad_jnt_fb = 0;
  /// Measured joint velocity, radians per second.
  float vel_rad_s_jnt_fb = 0;
  /// Measured joint effort.
  float effort = 0;
  /// Measured current.
  float current = 0;
  /// Measured bus voltage, volts.
  float vbus_v_fb = 0;
  /// Temperature of the joint's microcontroller, degrees Celsius.
  float mcu_temp_c_fb = 0;
  /// Error code that the joint reports at present.
  std::uint16_t error_code_current = 0;
};
OVIX_FIELDS(RealtimeStreamEntry, nid, status_word, pos_rad_jnt_fb, vel_rad_s_jnt_fb, effort,
            current, vbus_v_fb, mcu_temp_c_fb, error_code_current);

/// One realtime sample of all joints; the value of the hand's topic "realtime_stream".
struct RealtimeStreamFrame {
  static constexpr SchemaId kSchemaId = 291;
  /// Sequence number and time of the sample.
  FrameHeader header;
  /// Number of entries in `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint.
  std::vector<RealtimeStreamEntry> joints;
};
OVIX_FIELDS(RealtimeStreamFrame, header, num_joints, joints);

/// The hand-level joint state, one list per quantity.
struct HandJointStates {
  static constexpr SchemaId kSchemaId = 529;
  /// Sequence number and time of the state.
  FrameHeader header;
  /// Joint positions, one per joint.
  std::vector<double> position;
  /// Joint velocities, one per joint.
  std::vector<double> velocity;
  /// Joint efforts, one per joint.
  std::vector<double> effort;
};
OVIX_FIELDS(HandJointStates, header, position, velocity, effort);

/// One joint of a `JointState`.
struct JointEntry {
  static constexpr SchemaId kSchemaId = 277;
  /// Node id of the joint.
  std::uint8_t nid = 0;
  /// Status of the joint.
  std::uint8_t status = 0;
  /// Target position.
  float target_pos = 0;
  /// Actual position.
  float actual_pos = 0;
  /// Target velocity.
  float target_vel = 0;
  /// Actual velocity.
  float actual_vel = 0;
  /// Torque.
  float torque = 0;
  /// Broadcast sequence number.
  std::uint32_t bcast_seq = 0;
};
OVIX_FIELDS(JointEntry, nid, status, target_pos, actual_pos, target_vel, actual_vel, torque,
            bcast_seq);

/// The state of all joints in one control cycle.
struct JointState {
  static constexpr SchemaId kSchemaId = 278;
  /// Number of the control cycle.
  std::uint32_t cycle_id = 0;
  /// Number of entries in `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint.
  std::vector<JointEntry> joints;
};
OVIX_FIELDS(JointState, cycle_id, num_joints, joints);

}  // namespace ovix::core
