#pragma once

// Encoder calibration results, the chunked joint calibration transfer and the joints' carry counts.
// An entry of a result list stands for a joint by its position; `num_joints` is never checked
// against `joints`.

#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// The result of calibrating one joint's first encoder.
struct Enc1CalibResult {
  static constexpr SchemaId kSchemaId = 276;
  /// Whether the calibration succeeded.
  std::uint8_t success = 0;
  /// Error code of the first encoder's calibration.
  std::uint8_t enc1_error_code = 0;
  /// DC figure of the verification run, degrees.
  float verify_dc_deg = 0;
  /// AC figure of the verification run, degrees.
  float verify_ac_deg = 0;
  /// Electrical zero offset found by the calibration (an integer; the name states no unit).
  std::int32_t electrical_zero_offset = 0;
  /// System error code of the joint.
  std::uint16_t system_error_code = 0;
};
OVIX_FIELDS(Enc1CalibResult, success, enc1_error_code, verify_dc_deg, verify_ac_deg,
            electrical_zero_offset, system_error_code);

/// The first-encoder results of all joints.
struct Enc1CalibResultVec {
  static constexpr SchemaId kSchemaId = 284;
  /// One result per joint.
  std::vector<Enc1CalibResult> joints;
};
OVIX_FIELDS(Enc1CalibResultVec, joints);

/// The result of calibrating one joint's second encoder.
struct Enc2CalibResult {
  static constexpr SchemaId kSchemaId = 279;
  /// Status of the second encoder's calibration.
  std::uint8_t enc2_status = 0;
  /// Error code of the second encoder's calibration.
  std::uint8_t enc2_error_code = 0;
  /// Range found for the second encoder, degrees.
  float enc2_range_deg = 0;
  /// System error code of the joint.
  std::uint16_t system_error_code = 0;
};
OVIX_FIELDS(Enc2CalibResult, enc2_status, enc2_error_code, enc2_range_deg, system_error_code);

/// The second-encoder results of all joints.
struct Enc2CalibResultVec {
  static constexpr SchemaId kSchemaId = 287;
  /// One result per joint.
  std::vector<Enc2CalibResult> joints;
};
OVIX_FIELDS(Enc2CalibResultVec, joints);

/// A request for one piece of joint calibration data.
struct JointCalibReq {
  static constexpr SchemaId kSchemaId = 342;
  /// Kind of calibration data asked for.
  std::uint8_t kind = 0;
  /// Identifier of the data set asked for.
  std::uint32_t sid = 0;
  /// Byte offset of the piece within the data.
  std::uint32_t off = 0;
  /// Number of bytes asked for.
  std::uint16_t len = 0;
};
OVIX_FIELDS(JointCalibReq, kind, sid, off, len);

/// One piece of joint calibration data, the answer to a `JointCalibReq`.
struct JointCalibChunk {
  static constexpr SchemaId kSchemaId = 343;
  /// Status of the answer.
  std::uint8_t status = 0;
  /// Node id of the joint that the data belongs to.
  std::uint8_t nid = 0;
  /// Kind of calibration data, as asked.
  std::uint8_t kind = 0;
  /// Identifier of the data set, as asked.
  std::uint32_t sid = 0;
  /// Byte offset of the piece within the data.
  std::uint32_t off = 0;
  /// Number of bytes in the piece.
  std::uint16_t len = 0;
  /// The bytes of the piece.
  std::vector<std::uint8_t> payload;
};
OVIX_FIELDS(JointCalibChunk, status, nid, kind, sid, off, len, payload);

/// The carry count of one joint.
struct CarryCountEntry {
  static constexpr SchemaId kSchemaId = 375;
  /// Node id of the joint.
  std::uint8_t nid = 0;
  /// Carry count of the joint.
  std::uint8_t carry_count = 0;
};
OVIX_FIELDS(CarryCountEntry, nid, carry_count);

/// The carry counts of all joints at one instant; the value of the topic "carry_count".
struct CarryCountFrame {
  static constexpr SchemaId kSchemaId = 376;
  /// Sequence number of the frame.
  std::uint32_t seq = 0;
  /// Time of the frame, microseconds.
  std::uint64_t timestamp_us = 0;
  /// Number of entries in `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint.
  std::vector<CarryCountEntry> joints;
};
OVIX_FIELDS(CarryCountFrame, seq, timestamp_us, num_joints, joints);

}  // namespace ovix::core
