#pragma once

// Plot-stream frames (fixed channel arrays per joint), the host-built joint diagnostics, the joint
// CPU load by interrupt source and the fault-period record.

#include <array>
#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/types/comm_diagnostics.hpp"

namespace ovix::core {

struct JointDiagnosticsEntry {
  static constexpr SchemaId kSchemaId = 331;
  /// Node id of the joint.
  std::uint8_t nid = 0;
  /// Status word of the joint controller.
  std::uint32_t status_word = 0;
  /// Motor current of the joint as the realtime stream reports it (the name carries no unit).
  float current = 0;
  /// Supply bus voltage of the joint controller, V.
  float vbus_v_fb = 0;
  /// Temperature of the joint controller's microcontroller, °C.
  float mcu_temp_c_fb = 0;
  /// Error code that the joint reports at present.
  std::uint16_t error_code_current = 0;
  /// Share of requests to this joint's node that were answered, percent, from the host's
  /// communication statistics.
  std::uint8_t comm_response_rate_pct = 0;
  /// Cumulative count of communication time-outs of this joint's node, from the same statistics.
  std::uint32_t comm_timeout_total = 0;
};
OVIX_FIELDS(JointDiagnosticsEntry, nid, status_word, current, vbus_v_fb, mcu_temp_c_fb,
            error_code_current, comm_response_rate_pct, comm_timeout_total);

struct JointDiagnosticsFrame {
  static constexpr SchemaId kSchemaId = 332;
  /// Header of the realtime-stream frame that this frame was built from.
  FrameHeader header;
  /// Number of entries in `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the order of the realtime stream.
  std::vector<JointDiagnosticsEntry> joints;
  /// Summary of the link's communication statistics at the moment the frame was built (a nested
  /// type of its own, with its own schema id).
  Hand2CommSummary comm;
};
OVIX_FIELDS(JointDiagnosticsFrame, header, num_joints, joints, comm);

/// A single record (no node id) with the CPU load of the joint controller by interrupt source.
struct JointCpuLoadIsrPct {
  static constexpr SchemaId kSchemaId = 550;
  /// Load of the USART1 interrupt.
  std::uint16_t usart1 = 0;
  /// Load of the ADC2 interrupt.
  std::uint16_t adc2 = 0;
  /// Load of the TIM1 capture/compare interrupt.
  std::uint16_t tim1_cc = 0;
  /// Load of the SPI2 interrupt.
  std::uint16_t spi2 = 0;
  /// Load of the SPI1 interrupt.
  std::uint16_t spi1 = 0;
  /// Load of the TIM12 interrupt.
  std::uint16_t tim12 = 0;
  /// Load of the task level.
  std::uint16_t task = 0;
  /// Total load over the measurement window.
  std::uint16_t window_total = 0;
};
OVIX_FIELDS(JointCpuLoadIsrPct, usart1, adc2, tim1_cc, spi2, spi1, tim12, task, window_total);

/// The state of the hand's fault-period bookkeeping, published on `mtbd_periods`.
struct MtbdPeriodFrame {
  static constexpr SchemaId kSchemaId = 558;
  /// Header of the frame.
  FrameHeader header;
  /// Cumulative power-on time of the hand, s.
  std::uint32_t power_on_total_s = 0;
  /// Time since the present power-on, s.
  std::uint32_t power_on_s = 0;
  /// A fault period is active.
  bool active = false;
  /// Fault-free time from the end of the previous fault period to this one, s.
  std::uint32_t free_sec = 0;
  /// This frame marks the start (rising edge) of a fault period.
  bool rising = false;
  /// Time of the last end (falling edge) of a fault period, s.
  std::uint32_t last_fall_s = 0;
  /// Component id of the fault that started the period.
  std::uint8_t rise_component_id = 0;
  /// Diagnostic code of the fault that started the period (0 when none).
  std::uint16_t rise_code = 0;
};
OVIX_FIELDS(MtbdPeriodFrame, header, power_on_total_s, power_on_s, active, free_sec, rising,
            last_fall_s, rise_component_id, rise_code);

/// Plot-stream channels of one joint, filled by the joint firmware.
struct VofaEntry10 {
  static constexpr SchemaId kSchemaId = 308;
  /// Node id of the joint.
  std::uint8_t nid = 0;
  /// Status word of the joint controller.
  std::uint32_t status_word = 0;
  /// The 10 channel values, channel 0 first; their quantities are set on the device.
  std::array<float, 10> ch{};
};
OVIX_FIELDS(VofaEntry10, nid, status_word, ch);

/// Plot-stream channels of every joint.
struct VofaFrame10 {
  static constexpr SchemaId kSchemaId = 309;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<VofaEntry10> joints;
};
OVIX_FIELDS(VofaFrame10, seq, num_joints, joints);

/// Plot-stream channels of one joint, filled by the joint firmware.
struct VofaEntry16 {
  static constexpr SchemaId kSchemaId = 310;
  /// Node id of the joint.
  std::uint8_t nid = 0;
  /// Status word of the joint controller.
  std::uint32_t status_word = 0;
  /// The 16 channel values, channel 0 first; their quantities are set on the device.
  std::array<float, 16> ch{};
};
OVIX_FIELDS(VofaEntry16, nid, status_word, ch);

/// Plot-stream channels of every joint.
struct VofaFrame16 {
  static constexpr SchemaId kSchemaId = 311;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<VofaEntry16> joints;
};
OVIX_FIELDS(VofaFrame16, seq, num_joints, joints);

/// Plot-stream channels of one joint, filled by the joint firmware.
struct VofaEntry20 {
  static constexpr SchemaId kSchemaId = 312;
  /// Node id of the joint.
  std::uint8_t nid = 0;
  /// Status word of the joint controller.
  std::uint32_t status_word = 0;
  /// The 20 channel values, channel 0 first; their quantities are set on the device.
  std::array<float, 20> ch{};
};
OVIX_FIELDS(VofaEntry20, nid, status_word, ch);

/// Plot-stream channels of every joint.
struct VofaFrame20 {
  static constexpr SchemaId kSchemaId = 313;
  /// Sequence number of the frame, set by the device.
  std::uint32_t seq = 0;
  /// Number of joints reported; carried as is, never checked against `joints`.
  std::uint8_t num_joints = 0;
  /// One entry per joint, in the device's order.
  std::vector<VofaEntry20> joints;
};
OVIX_FIELDS(VofaFrame20, seq, num_joints, joints);

}  // namespace ovix::core
