#pragma once

// The values the simulated device streams, as typed message-schema records. Each is a pure
// function of the message counter (and time), so that a test can rebuild the exact record it
// should have received from the counter the record carries.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace ovix::sim {

/// Sensing points of the simulated tactile frame: enough that one frame needs four fragments.
inline constexpr std::size_t kTactilePoints = 900;
inline constexpr std::size_t kHandJoints = 20;
/// The fingers in the device's order, as the resource paths name them.
inline constexpr const char* kFingers[5] = {"thumb", "index", "middle", "ring", "pinky"};

/// The schema id of `T` as the device's tables carry it.
template <class T>
inline constexpr std::uint16_t id_of = core::schema_id_of<T>;

/// The wall clock in microseconds since 1970 (0 before it).
inline std::uint64_t unix_time_us() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

/// Pressure of point `i` in frame `seq`, kPa: a ramp that moves one point per frame. Every value
/// is a multiple of 0.25 below 100, so it is exact in a float.
inline float tactile_pressure(std::uint32_t seq, std::size_t i) {
  return 0.25f * static_cast<float>((i * 7 + seq) % 400);
}

inline core::TactileGloveFrame tactile_frame(std::uint32_t seq, std::uint32_t timestamp_ms) {
  core::TactileGloveFrame f;
  f.handedness = 1;
  f.sequence = seq;
  f.timestamp_ms = timestamp_ms;
  f.pressure.resize(kTactilePoints);
  for (std::size_t i = 0; i < kTactilePoints; ++i) f.pressure[i] = tactile_pressure(seq, i);
  return f;
}

/// A sensor at rest turning slowly about its z axis: unit quaternion, gravity on z.
inline core::ImuData imu_reading(std::uint32_t seq, std::uint64_t timestamp_us) {
  core::ImuData d;
  d.header.seq = seq;
  d.header.timestamp_us = timestamp_us;
  d.header.frame_id = "imu";
  const double half_angle = 0.005 * static_cast<double>(seq % 1000);
  d.orientation.w = std::cos(half_angle);
  d.orientation.z = std::sin(half_angle);
  d.angular_velocity.z = 1.0;  // rad/s at 100 Hz: 0.01 rad per reading
  d.linear_acceleration.z = 9.80665;
  for (auto* cov : {&d.orientation_covariance, &d.angular_velocity_covariance,
                    &d.linear_acceleration_covariance}) {
    (*cov)[0] = (*cov)[4] = (*cov)[8] = 1e-4;
  }
  return d;
}

/// All joints following one slow sine, each a little behind its target.
inline core::JointState joint_state(std::uint32_t cycle) {
  core::JointState s;
  s.cycle_id = cycle;
  s.num_joints = static_cast<std::uint8_t>(kHandJoints);
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    core::JointEntry e;
    e.nid = static_cast<std::uint8_t>(j + 1);
    e.status = 1;
    e.target_pos = static_cast<float>(0.5 * std::sin(0.01 * cycle + 0.1 * static_cast<double>(j)));
    e.actual_pos =
        static_cast<float>(0.5 * std::sin(0.01 * cycle + 0.1 * static_cast<double>(j) - 0.02));
    e.target_vel = e.actual_vel = static_cast<float>(0.5 * 0.01 * 100 * std::cos(0.01 * cycle));
    e.torque = 0.1f;
    e.bcast_seq = cycle;
    s.joints.push_back(e);
  }
  return s;
}

/// The hand's realtime sample `seq`: every joint following the slow sine of `joint_state`, with
/// the velocity of that sine, a small effort and current, a 24 V bus and a warm controller.
inline core::RealtimeStreamFrame realtime_frame(std::uint32_t seq, std::uint64_t timestamp_us) {
  core::RealtimeStreamFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = timestamp_us;
  f.header.frame_id = "realtime_stream";
  f.num_joints = static_cast<std::uint8_t>(kHandJoints);
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    const double phase = 0.01 * seq + 0.1 * static_cast<double>(j);
    core::RealtimeStreamEntry e;
    e.nid = static_cast<std::uint8_t>(j / 4 * 5 + j % 4 + 1);  // joint ids 1-4, 6-9, ... 21-24
    e.status_word = 0x0027;                                    // operation enabled
    e.pos_rad_jnt_fb = static_cast<float>(0.5 * std::sin(phase));
    e.vel_rad_s_jnt_fb =
        static_cast<float>(0.5 * std::cos(phase));  // 0.01 rad per sample at 100 Hz
    e.effort = 0.1f;
    e.current = 0.2f;
    e.vbus_v_fb = 24.0f;
    e.mcu_temp_c_fb = 35.0f + 0.25f * static_cast<float>(j % 4);
    f.joints.push_back(e);
  }
  return f;
}

inline core::TactileGloveStatus glove_status(std::uint32_t seq) {
  core::TactileGloveStatus s;
  s.state = 1;  // streaming
  s.last_frame_age_ms = seq % 50;
  return s;
}

enum class StreamKind : std::uint8_t {
  Imu,
  Joints,
  Tactile,
  Status,
  Realtime,
  HmsCodes,
  DiagFrame,
  FingertipData,
  GloveTactile,
  DeviceLog,
  TelemetryEvents,
  MtbdPeriods,
  EmfRaw,
  GloveImu,
  GloveZones,
  UpgradeStatus,
  FingertipInfoChunk
};

/// Message `seq` of a stream of `kind`, compact-encoded.
inline std::vector<std::uint8_t> stream_message(StreamKind kind, std::uint32_t seq,
                                                std::uint64_t timestamp_us) {
  switch (kind) {
    case StreamKind::Imu:
      return core::compact_to_bytes(imu_reading(seq, timestamp_us));
    case StreamKind::Joints:
      return core::compact_to_bytes(joint_state(seq));
    case StreamKind::Tactile:
      return core::compact_to_bytes(
          tactile_frame(seq, static_cast<std::uint32_t>(timestamp_us / 1000)));
    case StreamKind::Status:
      return core::compact_to_bytes(glove_status(seq));
    case StreamKind::Realtime:
      return core::compact_to_bytes(realtime_frame(seq, timestamp_us));
    default:
      break;  // the engine makes the device layer's streams (device_layer.hpp)
  }
  return {};
}

}  // namespace ovix::sim
