#pragma once

// Joint feedback and level-2 diagnostic frames, filled by the joint controllers and carried by the
// host uninterpreted. Suffixes: _rad, _rad_s, _nm (N*m), _a, _v, _c (degC), _deg; _sv set value,
// _fb measured, _err loop error. Flag-like fields are u8 codes, not booleans. `num_joints` is never
// checked against `joints`.

#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// Motion feedback of one joint.
struct FbMotionEntry {
  static constexpr SchemaId kSchemaId = 288;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Joint position, measured, rad.
  float pos_rad_jnt_fb = 0;
  /// Joint velocity, measured, rad/s.
  float vel_rad_s_jnt_fb = 0;
  /// Joint torque, measured, N·m.
  float torque_nm_jnt_fb = 0;
};
OVIX_FIELDS(FbMotionEntry, nid, status_word, pos_rad_jnt_fb, vel_rad_s_jnt_fb, torque_nm_jnt_fb);

/// One `FbMotionEntry` per joint.
struct FbMotionFrame {
  static constexpr SchemaId kSchemaId = 289;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbMotionEntry> joints;
};
OVIX_FIELDS(FbMotionFrame, seq, num_joints, joints);

/// Set values against feedback of one joint, with supply, temperature and present error code.
struct FbTrackingEntry {
  static constexpr SchemaId kSchemaId = 292;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Joint position set value, rad.
  float pos_rad_jnt_sv = 0;
  /// Joint position, measured, rad.
  float pos_rad_jnt_fb = 0;
  /// Joint velocity set value, rad/s.
  float vel_rad_s_jnt_sv = 0;
  /// Joint velocity, measured, rad/s.
  float vel_rad_s_jnt_fb = 0;
  /// Joint torque set value, N·m.
  float torque_nm_jnt_sv = 0;
  /// Joint torque, measured, N·m.
  float torque_nm_jnt_fb = 0;
  /// Supply bus voltage of the joint controller, measured, V.
  float vbus_v_fb = 0;
  /// Temperature of the joint controller's microcontroller, °C.
  float mcu_temp_c_fb = 0;
  /// Error code that the joint reports at present ("current" as in present, not electric current).
  std::uint16_t error_code_current = 0;
};
OVIX_FIELDS(FbTrackingEntry, nid, status_word, pos_rad_jnt_sv, pos_rad_jnt_fb, vel_rad_s_jnt_sv,
            vel_rad_s_jnt_fb, torque_nm_jnt_sv, torque_nm_jnt_fb, vbus_v_fb, mcu_temp_c_fb,
            error_code_current);

/// One `FbTrackingEntry` per joint.
struct FbTrackingFrame {
  static constexpr SchemaId kSchemaId = 293;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbTrackingEntry> joints;
};
OVIX_FIELDS(FbTrackingFrame, seq, num_joints, joints);

/// Position, velocity and current loops of one joint, with both encoders.
struct FbDiagL2_0Entry {
  static constexpr SchemaId kSchemaId = 294;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Error code that the joint reports at present.
  std::uint16_t error_code_current = 0;
  /// Code of the position source in use.
  std::uint8_t pos_source_active = 0;
  /// Joint position set value, rad.
  float pos_rad_jnt_sv = 0;
  /// Joint position, measured, rad.
  float pos_rad_jnt_fb = 0;
  /// Position loop error, rad.
  float pos_rad_jnt_err = 0;
  /// Joint velocity set value, rad/s.
  float vel_rad_s_jnt_sv = 0;
  /// Joint velocity, measured, rad/s.
  float vel_rad_s_jnt_fb = 0;
  /// Velocity loop error, rad/s.
  float vel_rad_s_jnt_err = 0;
  /// Q-axis current set value, A.
  float iq_a_sv = 0;
  /// Q-axis current, measured, A.
  float iq_a_fb = 0;
  /// Q-axis current loop error, A.
  float iq_a_err = 0;
  /// Supply bus voltage, V.
  float vbus_v_fb = 0;
  /// Joint position from encoder 1, rad.
  float pos_rad_jnt_enc1 = 0;
  /// Joint velocity from encoder 1, rad/s.
  float vel_rad_s_jnt_enc1 = 0;
  /// Joint position from encoder 2, rad.
  float pos_rad_jnt_enc2 = 0;
  /// Joint velocity from encoder 2, rad/s.
  float vel_rad_s_jnt_enc2 = 0;
  /// Microcontroller temperature, °C.
  float mcu_temp_c_fb = 0;
};
OVIX_FIELDS(FbDiagL2_0Entry, nid, status_word, error_code_current, pos_source_active,
            pos_rad_jnt_sv, pos_rad_jnt_fb, pos_rad_jnt_err, vel_rad_s_jnt_sv, vel_rad_s_jnt_fb,
            vel_rad_s_jnt_err, iq_a_sv, iq_a_fb, iq_a_err, vbus_v_fb, pos_rad_jnt_enc1,
            vel_rad_s_jnt_enc1, pos_rad_jnt_enc2, vel_rad_s_jnt_enc2, mcu_temp_c_fb);

/// One `FbDiagL2_0Entry` per joint.
struct FbDiagL2_0Frame {
  static constexpr SchemaId kSchemaId = 295;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbDiagL2_0Entry> joints;
};
OVIX_FIELDS(FbDiagL2_0Frame, seq, num_joints, joints);

/// Position chain of both encoders of one joint, from raw counts to radians.
struct FbDiagL2_1Entry {
  static constexpr SchemaId kSchemaId = 296;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Code of the position source in use.
  std::uint8_t pos_source_active = 0;
  /// Validity code of encoder 1.
  std::uint8_t valid_enc1 = 0;
  /// Validity code of encoder 2.
  std::uint8_t valid_enc2 = 0;
  /// Joint position set value, rad.
  float pos_rad_jnt_sv = 0;
  /// Joint position, measured, rad.
  float pos_rad_jnt_fb = 0;
  /// Position loop error, rad.
  float pos_rad_jnt_err = 0;
  /// Raw reading of encoder 1, counts.
  std::int32_t pos_pulse_raw_enc1 = 0;
  /// Single-turn offset of encoder 1, counts.
  std::uint32_t theta_pulse_enc1_single_offset = 0;
  /// Absolute position of encoder 1, counts.
  std::int32_t pos_pulse_abs_enc1 = 0;
  /// Joint position from encoder 1, rad.
  float pos_rad_jnt_enc1 = 0;
  /// Joint velocity from encoder 1, rad/s.
  float vel_rad_s_jnt_enc1 = 0;
  /// Raw reading of encoder 2, counts.
  std::int32_t pos_pulse_raw_enc2 = 0;
  /// Raw reading of encoder 2 after direction reversal, counts.
  std::int32_t pos_pulse_raw_reversed_enc2 = 0;
  /// Absolute position of encoder 2, counts.
  std::int32_t pos_pulse_abs_enc2 = 0;
  /// Joint position from encoder 2, rad.
  float pos_rad_jnt_enc2 = 0;
  /// Joint velocity from encoder 2, rad/s.
  float vel_rad_s_jnt_enc2 = 0;
};
OVIX_FIELDS(FbDiagL2_1Entry, nid, status_word, pos_source_active, valid_enc1, valid_enc2,
            pos_rad_jnt_sv, pos_rad_jnt_fb, pos_rad_jnt_err, pos_pulse_raw_enc1,
            theta_pulse_enc1_single_offset, pos_pulse_abs_enc1, pos_rad_jnt_enc1,
            vel_rad_s_jnt_enc1, pos_pulse_raw_enc2, pos_pulse_raw_reversed_enc2, pos_pulse_abs_enc2,
            pos_rad_jnt_enc2, vel_rad_s_jnt_enc2);

/// One `FbDiagL2_1Entry` per joint.
struct FbDiagL2_1Frame {
  static constexpr SchemaId kSchemaId = 297;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbDiagL2_1Entry> joints;
};
OVIX_FIELDS(FbDiagL2_1Frame, seq, num_joints, joints);

/// Calibration results of both encoders of one joint.
struct FbDiagL2_2Entry {
  static constexpr SchemaId kSchemaId = 298;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Error code of the encoder-1 calibration.
  std::uint16_t enc1_calib_error_code = 0;
  /// State code of the encoder-1 calibration.
  std::uint8_t enc1_calib_state = 0;
  /// Success code of the encoder-1 calibration.
  std::uint8_t enc1_calib_success = 0;
  /// Electrical angle of open-loop operation, rad.
  float e_theta_rad_open = 0;
  /// Electrical angle derived from encoder 1 as used, rad.
  float e_theta_rad_enc1_use = 0;
  /// D-axis current, measured, A.
  float id_a_fb = 0;
  /// Electrical zero offset of encoder 1, rad.
  float enc1_elec_zero_offset_rad = 0;
  /// DC component of the encoder-1 verification, degrees.
  float enc1_verify_dc_deg = 0;
  /// AC component of the encoder-1 verification, degrees.
  float enc1_verify_ac_deg = 0;
  /// Error code of the encoder-2 calibration.
  std::uint16_t enc2_calib_error_code = 0;
  /// Status code of the encoder-2 calibration.
  std::uint8_t enc2_calib_status = 0;
  /// Validity code of the encoder-2 calibration.
  std::uint8_t enc2_calib_valid = 0;
  /// Joint position from encoder 1, rad.
  float pos_rad_jnt_enc1 = 0;
  /// Joint position from encoder 2, rad.
  float pos_rad_jnt_enc2 = 0;
  /// Bias found by the encoder-2 calibration, degrees.
  float enc2_calib_bias_deg = 0;
  /// Q-axis current, measured, A.
  float iq_a_fb = 0;
  /// Offset of encoder 2, raw counts.
  std::int32_t enc2_offset_raw = 0;
  /// Range of encoder 2 found by the calibration, degrees.
  float enc2_range_deg = 0;
  /// Backlash found by the encoder-2 calibration, degrees.
  float enc2_backlash_deg = 0;
};
OVIX_FIELDS(FbDiagL2_2Entry, nid, status_word, enc1_calib_error_code, enc1_calib_state,
            enc1_calib_success, e_theta_rad_open, e_theta_rad_enc1_use, id_a_fb,
            enc1_elec_zero_offset_rad, enc1_verify_dc_deg, enc1_verify_ac_deg,
            enc2_calib_error_code, enc2_calib_status, enc2_calib_valid, pos_rad_jnt_enc1,
            pos_rad_jnt_enc2, enc2_calib_bias_deg, iq_a_fb, enc2_offset_raw, enc2_range_deg,
            enc2_backlash_deg);

/// One `FbDiagL2_2Entry` per joint.
struct FbDiagL2_2Frame {
  static constexpr SchemaId kSchemaId = 299;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbDiagL2_2Entry> joints;
};
OVIX_FIELDS(FbDiagL2_2Frame, seq, num_joints, joints);

/// Position, velocity, torque and q-current set values against feedback of one joint.
struct FbDiagL2_3Entry {
  static constexpr SchemaId kSchemaId = 300;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Joint position set value, rad.
  float pos_rad_jnt_sv = 0;
  /// Joint position, measured, rad.
  float pos_rad_jnt_fb = 0;
  /// Joint velocity set value, rad/s.
  float vel_rad_s_jnt_sv = 0;
  /// Joint velocity, measured, rad/s.
  float vel_rad_s_jnt_fb = 0;
  /// Joint torque set value, N·m.
  float torque_nm_jnt_sv = 0;
  /// Joint torque, measured, N·m.
  float torque_nm_jnt_fb = 0;
  /// Q-axis current set value, A.
  float iq_a_sv = 0;
  /// Q-axis current, measured, A.
  float iq_a_fb = 0;
};
OVIX_FIELDS(FbDiagL2_3Entry, nid, status_word, pos_rad_jnt_sv, pos_rad_jnt_fb, vel_rad_s_jnt_sv,
            vel_rad_s_jnt_fb, torque_nm_jnt_sv, torque_nm_jnt_fb, iq_a_sv, iq_a_fb);

/// One `FbDiagL2_3Entry` per joint.
struct FbDiagL2_3Frame {
  static constexpr SchemaId kSchemaId = 301;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbDiagL2_3Entry> joints;
};
OVIX_FIELDS(FbDiagL2_3Frame, seq, num_joints, joints);

// These modules run a digit straight into "entry" or "frame" ("fb_diag_l2_0entry").
template <>
struct TypeTraits<FbDiagL2_0Entry> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l2_0entry";
};
template <>
struct TypeTraits<FbDiagL2_0Frame> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l2_0frame";
};
template <>
struct TypeTraits<FbDiagL2_1Entry> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l2_1entry";
};
template <>
struct TypeTraits<FbDiagL2_1Frame> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l2_1frame";
};
template <>
struct TypeTraits<FbDiagL2_2Entry> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l2_2entry";
};
template <>
struct TypeTraits<FbDiagL2_2Frame> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l2_2frame";
};
template <>
struct TypeTraits<FbDiagL2_3Entry> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l2_3entry";
};
template <>
struct TypeTraits<FbDiagL2_3Frame> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l2_3frame";
};

}  // namespace ovix::core
