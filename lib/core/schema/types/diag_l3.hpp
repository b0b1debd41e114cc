#pragma once

// Level-3 joint diagnostic frames: encoder calibration against the electrical angle, encoder-2
// calibration, and the field-oriented current loop. Same conventions as the level-2 frames.

#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// Encoder-1 calibration against the electrical angle of one joint, with the phase currents and
/// voltages of that moment.
struct FbDiagL3_0Entry {
  static constexpr SchemaId kSchemaId = 302;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Error code of the encoder-1 calibration.
  std::uint16_t enc1_calib_error_code = 0;
  /// State code of the encoder-1 calibration.
  std::uint8_t enc1_calib_state = 0;
  /// Electrical angle of open-loop operation, rad.
  float e_theta_rad_open = 0;
  /// Electrical angle derived from encoder 1 as used, rad.
  float e_theta_rad_enc1_use = 0;
  /// Electrical angle in use at present, rad.
  float e_theta_rad_active = 0;
  /// Error of the encoder-1 calibration, raw counts.
  std::int32_t enc1_calib_err_raw = 0;
  /// Error of the encoder-1 calibration after wrapping, counts.
  std::int32_t enc1_calib_err_wrap = 0;
  /// D-axis voltage output, V.
  float vd_v_out = 0;
  /// Q-axis voltage output, V.
  float vq_v_out = 0;
  /// D-axis current, measured, A.
  float id_a_fb = 0;
  /// Q-axis current, measured, A.
  float iq_a_fb = 0;
  /// Phase U current, measured, A.
  float i_u_a_fb = 0;
  /// Phase V current, measured, A.
  float i_v_a_fb = 0;
  /// Phase W current, measured, A.
  float i_w_a_fb = 0;
  /// Raw reading of encoder 1, counts.
  std::int32_t pos_pulse_raw_enc1 = 0;
  /// Electrical zero offset of encoder 1, rad.
  float enc1_elec_zero_offset_rad = 0;
  /// DC component of the encoder-1 verification, degrees.
  float enc1_verify_dc_deg = 0;
  /// AC component of the encoder-1 verification, degrees.
  float enc1_verify_ac_deg = 0;
  /// Raw reading of encoder 2, counts.
  std::int32_t pos_pulse_raw_enc2 = 0;
  /// Joint position from encoder 2, rad.
  float pos_rad_jnt_enc2 = 0;
  /// Success code of the encoder-1 calibration.
  std::uint8_t enc1_calib_success = 0;
  /// Direction-reversed code of the encoder-1 calibration.
  std::uint8_t enc1_calib_dir_reversed = 0;
  /// Validity code of the electrical angle from encoder 1.
  std::uint8_t enc1_e_theta_valid = 0;
};
OVIX_FIELDS(FbDiagL3_0Entry, nid, status_word, enc1_calib_error_code, enc1_calib_state,
            e_theta_rad_open, e_theta_rad_enc1_use, e_theta_rad_active, enc1_calib_err_raw,
            enc1_calib_err_wrap, vd_v_out, vq_v_out, id_a_fb, iq_a_fb, i_u_a_fb, i_v_a_fb, i_w_a_fb,
            pos_pulse_raw_enc1, enc1_elec_zero_offset_rad, enc1_verify_dc_deg, enc1_verify_ac_deg,
            pos_pulse_raw_enc2, pos_rad_jnt_enc2, enc1_calib_success, enc1_calib_dir_reversed,
            enc1_e_theta_valid);

/// One `FbDiagL3_0Entry` per joint.
struct FbDiagL3_0Frame {
  static constexpr SchemaId kSchemaId = 303;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbDiagL3_0Entry> joints;
};
OVIX_FIELDS(FbDiagL3_0Frame, seq, num_joints, joints);

/// Encoder-2 calibration of one joint: direction, bias, offset, range, backlash, travel.
struct FbDiagL3_1Entry {
  static constexpr SchemaId kSchemaId = 304;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Error code of the encoder-2 calibration.
  std::uint16_t enc2_calib_error_code = 0;
  /// Status code of the encoder-2 calibration.
  std::uint8_t enc2_calib_status = 0;
  /// Validity code of the encoder-2 calibration.
  std::uint8_t enc2_calib_valid = 0;
  /// Success code of the encoder-1 calibration.
  std::uint8_t enc1_calib_success = 0;
  /// Direction-reversed code of encoder 2.
  std::uint8_t enc2_dir_reversed = 0;
  /// Joint position from encoder 1, rad.
  float pos_rad_jnt_enc1 = 0;
  /// Joint position from encoder 2, rad.
  float pos_rad_jnt_enc2 = 0;
  /// Bias found by the encoder-2 calibration, degrees.
  float enc2_calib_bias_deg = 0;
  /// Joint velocity, measured, rad/s.
  float vel_rad_s_jnt_fb = 0;
  /// Q-axis current, measured, A.
  float iq_a_fb = 0;
  /// Raw reading of encoder 1, counts.
  std::int32_t pos_pulse_raw_enc1 = 0;
  /// Raw reading of encoder 2, counts.
  std::int32_t pos_pulse_raw_enc2 = 0;
  /// Raw reading of encoder 2 after direction reversal, counts.
  std::int32_t pos_pulse_raw_reversed_enc2 = 0;
  /// Absolute position of encoder 2, counts.
  std::int32_t pos_pulse_abs_enc2 = 0;
  /// Offset of encoder 2, raw counts.
  std::int32_t enc2_offset_raw = 0;
  /// Range of encoder 2 found by the calibration, degrees.
  float enc2_range_deg = 0;
  /// Backlash found by the encoder-2 calibration, degrees.
  float enc2_backlash_deg = 0;
  /// Maximum travel of encoder 2, degrees.
  float enc2_max_travel_deg = 0;
  /// Usable position of encoder 2 in the up direction, degrees.
  float enc2_usable_pos_up_deg = 0;
  /// Usable position of encoder 2 in the down direction, degrees.
  float enc2_usable_pos_down_deg = 0;
};
OVIX_FIELDS(FbDiagL3_1Entry, nid, status_word, enc2_calib_error_code, enc2_calib_status,
            enc2_calib_valid, enc1_calib_success, enc2_dir_reversed, pos_rad_jnt_enc1,
            pos_rad_jnt_enc2, enc2_calib_bias_deg, vel_rad_s_jnt_fb, iq_a_fb, pos_pulse_raw_enc1,
            pos_pulse_raw_enc2, pos_pulse_raw_reversed_enc2, pos_pulse_abs_enc2, enc2_offset_raw,
            enc2_range_deg, enc2_backlash_deg, enc2_max_travel_deg, enc2_usable_pos_up_deg,
            enc2_usable_pos_down_deg);

/// One `FbDiagL3_1Entry` per joint.
struct FbDiagL3_1Frame {
  static constexpr SchemaId kSchemaId = 305;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbDiagL3_1Entry> joints;
};
OVIX_FIELDS(FbDiagL3_1Frame, seq, num_joints, joints);

/// Field-oriented current loop of one joint.
struct FbDiagL3_2Entry {
  static constexpr SchemaId kSchemaId = 306;
  /// Node id.
  std::uint8_t nid = 0;
  /// Status word.
  std::uint32_t status_word = 0;
  /// Electrical angle in use, rad.
  float e_theta_rad_active = 0;
  /// Electrical angular velocity, rad/s.
  float e_vel_rad_s = 0;
  /// Electrical frequency, Hz.
  float e_freq_hz = 0;
  /// D-axis current set value, A.
  float id_a_sv = 0;
  /// D-axis current, measured, A.
  float id_a_fb = 0;
  /// D-axis current loop error, A.
  float id_a_err = 0;
  /// Q-axis current set value, A.
  float iq_a_sv = 0;
  /// Q-axis current, measured, A.
  float iq_a_fb = 0;
  /// Q-axis current loop error, A.
  float iq_a_err = 0;
  /// Alpha-axis current, measured, A.
  float i_alpha_a_fb = 0;
  /// Beta-axis current, measured, A.
  float i_beta_a_fb = 0;
  /// Magnitude of the current vector, A.
  float i_mag_a_fb = 0;
  /// D-axis voltage output, V.
  float vd_v_out = 0;
  /// Q-axis voltage output, V.
  float vq_v_out = 0;
  /// Alpha-axis voltage output, V.
  float v_alpha_v_out = 0;
  /// Beta-axis voltage output, V.
  float v_beta_v_out = 0;
  /// Magnitude of the voltage vector as a duty cycle, percent.
  float v_mag_duty_pct = 0;
  /// Duty cycle of phase U (its scale is not named).
  float duty_u = 0;
  /// Duty cycle of phase V.
  float duty_v = 0;
  /// Duty cycle of phase W.
  float duty_w = 0;
  /// Supply bus voltage, measured, V.
  float vbus_v_fb = 0;
};
OVIX_FIELDS(FbDiagL3_2Entry, nid, status_word, e_theta_rad_active, e_vel_rad_s, e_freq_hz, id_a_sv,
            id_a_fb, id_a_err, iq_a_sv, iq_a_fb, iq_a_err, i_alpha_a_fb, i_beta_a_fb, i_mag_a_fb,
            vd_v_out, vq_v_out, v_alpha_v_out, v_beta_v_out, v_mag_duty_pct, duty_u, duty_v, duty_w,
            vbus_v_fb);

/// One `FbDiagL3_2Entry` per joint.
struct FbDiagL3_2Frame {
  static constexpr SchemaId kSchemaId = 307;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<FbDiagL3_2Entry> joints;
};
OVIX_FIELDS(FbDiagL3_2Frame, seq, num_joints, joints);

// These modules run a digit straight into "entry" or "frame" ("fb_diag_l2_0entry").
template <>
struct TypeTraits<FbDiagL3_0Entry> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l3_0entry";
};
template <>
struct TypeTraits<FbDiagL3_0Frame> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l3_0frame";
};
template <>
struct TypeTraits<FbDiagL3_1Entry> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l3_1entry";
};
template <>
struct TypeTraits<FbDiagL3_1Frame> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l3_1frame";
};
template <>
struct TypeTraits<FbDiagL3_2Entry> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l3_2entry";
};
template <>
struct TypeTraits<FbDiagL3_2Frame> : DefaultTypeTraits {
  static constexpr std::string_view module = "ovix_core::schemas::generated::fb_diag_l3_2frame";
};

}  // namespace ovix::core
