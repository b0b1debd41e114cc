#pragma once

// EMF and IMU types of the data glove: raw EMF measurements, inertial and magnetometer readings,
// the two EMF calibration sets and the EMF pose solution. A 3x3 matrix held as an array of 9 values
// is stored row by row.

#include <array>
#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"

namespace ovix::core {

/// One EMF measurement of all receive channels.
struct EmfRawData {
  static constexpr SchemaId kSchemaId = 260;
  /// Sequence number, time and frame of the measurement.
  FrameHeader header;
  /// For each of the C receive channels, in calibration order, 18 values: a 3x3 block of
  /// amplitudes, then a 3x3 block of phases in radians (rows receive axes, columns transmit axes);
  /// then 6 transmitter-feedback values (three amplitudes, three phases): 18 * C + 6 in all.
  std::vector<float> data;
};
OVIX_FIELDS(EmfRawData, header, data);

/// One inertial reading with its covariances.
struct ImuData {
  static constexpr SchemaId kSchemaId = 261;
  /// Sequence number, time (microseconds) and frame of the reading.
  FrameHeader header;
  /// Orientation of the sensor.
  Quaternion<double> orientation;
  /// 3×3 covariance of `orientation`.
  std::array<double, 9> orientation_covariance{};
  /// Angular velocity in rad/s.
  Vector3F64 angular_velocity;
  /// 3×3 covariance of `angular_velocity`.
  std::array<double, 9> angular_velocity_covariance{};
  /// Linear acceleration in m/s² (gravity included).
  Vector3F64 linear_acceleration;
  /// 3×3 covariance of `linear_acceleration`.
  std::array<double, 9> linear_acceleration_covariance{};
};
OVIX_FIELDS(ImuData, header, orientation, orientation_covariance, angular_velocity,
            angular_velocity_covariance, linear_acceleration, linear_acceleration_covariance);

/// One magnetometer reading (nested only).
struct MagnetometerData {
  /// Magnetic field vector, x, y, z.
  Vector3 magnetic_field;
};
OVIX_FIELDS(MagnetometerData, magnetic_field);

/// The magnetometer readings of the whole glove at one time.
struct GloveMagnetometerData {
  static constexpr SchemaId kSchemaId = 262;
  /// Sequence number, time and frame of the readings.
  FrameHeader header;
  /// The magnetometer on the back of the hand.
  MagnetometerData hand_back;
  /// The fingertip magnetometers, in the device's order.
  std::vector<MagnetometerData> fingertip;
};
OVIX_FIELDS(GloveMagnetometerData, header, hand_back, fingertip);

/// The calibration of one EMF receive channel (nested only).
struct EmfChannelCalibration {
  /// Number of the receive channel.
  std::uint8_t channel_id = 0;
  /// Gain coefficient of each of the channel's three receive axes.
  std::array<float, 3> rx_coef{};
  /// Gain coefficient of each of the three transmit axes as seen by this channel.
  std::array<float, 3> tx_coef{};
  /// 3×3 fixed phase offsets in radians, laid out like a phase block of `EmfRawData` (rows receive
  /// axes, columns transmit axes); the solver subtracts them from the channel's measured phases.
  std::array<float, 9> fixed_phase{};
};
OVIX_FIELDS(EmfChannelCalibration, channel_id, rx_coef, tx_coef, fixed_phase);

/// The per-channel EMF calibration of a glove.
struct EmfCalibrationData {
  static constexpr SchemaId kSchemaId = 266;
  /// One entry per receive channel; their order is the order of the channels in the `data` of
  /// `EmfRawData`.
  std::vector<EmfChannelCalibration> channels;
};
OVIX_FIELDS(EmfCalibrationData, channels);

/// The spatial correction model of one receive channel (nested only).
struct EmfSpatialRuntime {
  /// 3×3 correction matrix of the receive coil.
  std::array<float, 9> rx_full_correction_matrix{};
  /// 3×3 correction matrix of the transmit coil.
  std::array<float, 9> tx_full_correction_matrix{};
  /// 3×3 fixed phase offsets in radians, as in `EmfChannelCalibration`.
  std::array<float, 9> fixed_phase{};
  /// Offset of the receive coil's centre, x, y, z, in metres.
  std::array<float, 3> rx_center_offset_m{};
  /// Offset of the transmit coil's centre, x, y, z, in metres.
  std::array<float, 3> tx_center_offset_m{};
};
OVIX_FIELDS(EmfSpatialRuntime, rx_full_correction_matrix, tx_full_correction_matrix, fixed_phase,
            rx_center_offset_m, tx_center_offset_m);

/// The spatial correction of one receive channel (nested only).
struct EmfSpatialChannel {
  /// Index of the receive channel, counted in the order of the `channels` of `EmfCalibrationData`.
  std::uint8_t rx_id = 0;
  /// The channel's correction model.
  EmfSpatialRuntime runtime;
};
OVIX_FIELDS(EmfSpatialChannel, rx_id, runtime);

/// The spatial EMF calibration of a glove, an optional refinement of `EmfCalibrationData`.
struct EmfSpatialCalibrationData {
  static constexpr SchemaId kSchemaId = 340;
  /// Number of the spatial model; the solver treats 0 like an absent calibration.
  std::uint16_t model_id = 0;
  /// The corrected channels, in any order.
  std::vector<EmfSpatialChannel> channels;
};
OVIX_FIELDS(EmfSpatialCalibrationData, model_id, channels);

/// The transmitter's frequency points, one per transmit axis.
struct EmfFrequencyPoints {
  static constexpr SchemaId kSchemaId = 341;
  /// Frequency point of the x axis.
  std::uint8_t x = 0;
  /// Frequency point of the y axis.
  std::uint8_t y = 0;
  /// Frequency point of the z axis.
  std::uint8_t z = 0;
};
OVIX_FIELDS(EmfFrequencyPoints, x, y, z);

/// The EMF pose solution of one receive coil (one fingertip).
struct EmfPose {
  static constexpr SchemaId kSchemaId = 0x8002;
  /// Pose of the receive coil in the EMF transmitter frame.
  Pose pose;
  /// How well the measured field matches the expected field pattern, from 0 to 1.
  float confidence = 0;
};
OVIX_FIELDS(EmfPose, pose, confidence);

/// The EMF poses of all fingertips at one time, published on `emf_poses`.
struct EmfPoseArray {
  static constexpr SchemaId kSchemaId = 0x8001;
  /// `seq` and `timestamp_us` of the `EmfRawData` that was solved; the frame is the EMF transmitter
  /// frame of the hand side, "l_hand_emf_tx" or "r_hand_emf_tx" ("hand_emf_tx" when the hand side
  /// is missing or unknown).
  FrameHeader header;
  /// One pose per receive channel, at most five on the glove, in finger order: thumb, index,
  /// middle, ring, pinky.
  std::vector<EmfPose> poses;
};
OVIX_FIELDS(EmfPoseArray, header, poses);

}  // namespace ovix::core
