#pragma once

// Diagnostics of the second-generation hand: the device's numeric frame and its flash snapshot, and
// the host's named, display-ready frame worded from the catalogs.

#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/types/errors_hms.hpp"

namespace ovix::core {

/// One joint in a `DiagFrame`. The measured values summarise the last second.
struct DiagJoint {
  /// The joint's component id.
  std::uint8_t component_id = 0;
  /// Component state code.
  std::uint8_t state = 0;
  /// The joint's run-state code (shown by the host as an enumeration value).
  std::uint8_t run_state = 0;
  /// Whether the measured values below are valid.
  std::uint8_t valid = 0;
  /// Highest microcontroller temperature, degrees Celsius.
  float mcu_temp_max_c = 0;
  /// Lowest bus voltage, volts.
  float vbus_min_v = 0;
  /// RMS current, amperes.
  float current_rms_a = 0;
  /// Peak current, amperes.
  float current_peak_a = 0;
  /// Age of the sample, milliseconds.
  std::uint16_t sample_age_ms = 0;
};
OVIX_FIELDS(DiagJoint, component_id, state, run_state, valid, mcu_temp_max_c, vbus_min_v,
            current_rms_a, current_peak_a, sample_age_ms);

/// One finger bus.
struct DiagBus {
  /// The bus's component id (31–35).
  std::uint8_t component_id = 0;
  /// Component state code.
  std::uint8_t state = 0;
  /// Number of nodes answering on the bus.
  std::uint8_t online_nodes = 0;
};
OVIX_FIELDS(DiagBus, component_id, state, online_nodes);

/// One fingertip sensor node.
struct DiagFingertip {
  /// The node's component id (5·f + 5).
  std::uint8_t component_id = 0;
  /// Component state code.
  std::uint8_t state = 0;
  /// Whether `model` is valid.
  std::uint8_t valid = 0;
  /// Model id of the fingertip sensor.
  std::uint16_t model = 0;
};
OVIX_FIELDS(DiagFingertip, component_id, state, valid, model);

/// The palm IMU.
struct DiagImu {
  /// Component state code.
  std::uint8_t state = 0;
  /// Whether `rate_hz` is valid.
  std::uint8_t valid = 0;
  /// Measured sample rate, hertz.
  std::uint16_t rate_hz = 0;
};
OVIX_FIELDS(DiagImu, state, valid, rate_hz);

/// One code in a `DiagFrame`.
struct DiagCode {
  /// Component.
  std::uint8_t component_id = 0;
  /// Fault code.
  std::uint16_t code = 0;
  /// Whether the code is active now.
  bool active = false;
};
OVIX_FIELDS(DiagCode, component_id, code, active);

/// The hand's diagnostics frame.
struct DiagFrame {
  static constexpr SchemaId kSchemaId = 562;
  /// Sequence number and time of the frame.
  FrameHeader header;
  /// Accumulated powered-on time of the device over its life, seconds.
  std::uint32_t power_on_total_s = 0;
  /// Time since the current power-on, seconds.
  std::uint32_t power_on_s = 0;
  /// Fault-free time, seconds.
  std::uint32_t fault_free_s = 0;
  /// The power-on confirmation window is still open: a component that has not answered yet is not
  /// yet counted as offline.
  bool confirming = false;
  /// One record per joint.
  std::vector<DiagJoint> joints;
  /// One record per finger bus.
  std::vector<DiagBus> buses;
  /// One record per fingertip sensor node.
  std::vector<DiagFingertip> fingertips;
  /// The palm IMU.
  DiagImu imu;
  /// The codes known now, each with its active flag.
  std::vector<DiagCode> codes;
  /// Number of codes that the frame does not list.
  std::uint8_t missed = 0;
  /// Codes that were active before the last power-off.
  std::vector<HmsErrorCode> before_power_off;
  /// Number of such codes that the frame does not list.
  std::uint8_t before_power_off_missed = 0;
  /// A flash snapshot (`DiagSnapshotFrame`) can be read.
  bool flash_snapshot_available = false;
  /// Ids of components whose records or codes were cut from the frame.
  std::vector<std::uint8_t> truncated_components;
};
OVIX_FIELDS(DiagFrame, header, power_on_total_s, power_on_s, fault_free_s, confirming, joints,
            buses, fingertips, imu, codes, missed, before_power_off, before_power_off_missed,
            flash_snapshot_available, truncated_components);

/// One fault in the flash snapshot.
struct DiagSnapshotEntry {
  /// Component.
  std::uint8_t component_id = 0;
  /// Fault code.
  std::uint16_t code = 0;
  /// Whether the fault is active.
  bool active = false;
  /// Power-on time at which the fault was triggered, seconds.
  std::uint32_t trigger_power_on_s = 0;
  /// How many times it was triggered.
  std::uint16_t trigger_count = 0;
  /// Total time it was active, seconds.
  std::uint32_t active_total_s = 0;
  /// Requests sent to the component, total.
  std::uint32_t requests_total = 0;
  /// Requests that timed out, total.
  std::uint32_t timeouts_total = 0;
  /// Time since the component last answered, milliseconds.
  std::uint32_t ms_since_last_response = 0;
  /// Codes that preceded this one on the component.
  std::vector<std::uint16_t> prior_codes;
};
OVIX_FIELDS(DiagSnapshotEntry, component_id, code, active, trigger_power_on_s, trigger_count,
            active_total_s, requests_total, timeouts_total, ms_since_last_response, prior_codes);

/// The flash snapshot of fault records.
struct DiagSnapshotFrame {
  static constexpr SchemaId kSchemaId = 563;
  /// Time since the current power-on when the snapshot was read, seconds.
  std::uint32_t power_on_s = 0;
  /// One record per fault.
  std::vector<DiagSnapshotEntry> entries;
};
OVIX_FIELDS(DiagSnapshotFrame, power_on_s, entries);

/// One code of a component, named.
struct DiagnosticsCode {
  /// Fault code.
  std::uint16_t code = 0;
  /// The code's full text form: the device type as two upper-case hexadecimal digits, the component
  /// id as two decimal digits and the code as four upper-case hexadecimal digits, joined by "-"
  /// (device type 1 for the hand: component 5, code 0x2104 gives 01-05-2104).
  std::string full_code;
  /// The catalog `name` of the code, or "Unknown".
  std::string name;
  /// Whether the code is active now.
  bool active = false;
  /// The catalog's display colour ("green", "yellow", "red"); "red" for a code not in the catalog.
  std::string display_level;
};
OVIX_FIELDS(DiagnosticsCode, code, full_code, name, active, display_level);

/// One measured value.
struct DiagnosticsValue {
  /// What was measured, for example "mcu_temperature", "bus_voltage", "current", "power_on",
  /// "online_nodes", "rate".
  std::string name;
  /// Its unit, for example "degC", "V", "A", "s", "count", "Hz", "%", "ms", "bool", "enum", "id".
  std::string unit;
  /// How it was summarised, for example "last_1s_max", "last_1s_min", "last_1s_rms", "last_1s",
  /// "now", "last".
  std::string statistic;
  /// Whether `value` holds a measurement.
  bool valid = false;
  /// The value.
  double value = 0;
};
OVIX_FIELDS(DiagnosticsValue, name, unit, statistic, valid, value);

/// One component.
struct DiagnosticsEntry {
  /// Component id.
  std::uint8_t id = 0;
  /// The component's `label` from the component table; "component_" followed by the id in decimal
  /// for an id not in the table.
  std::string name;
  /// The component's `kind` from the component table; "unknown" for an id not in the table.
  std::string kind;
  /// State word: "online", "confirming", "offline", "not_installed" or "unknown".
  std::string state;
  /// Level word: "ok", "warn", "stale" or "error".
  std::string level;
  /// One line for the user: the English title of the leading active code ("Unknown fault code" when
  /// the code is not in the catalog), with the number of active codes appended when there are
  /// several, or a state message such as "Waiting for the component to answer", "Component is
  /// offline" or "Not installed".
  std::string message;
  /// Suggested action: the catalog's English advice of that code, or "Export a support package and
  /// contact after-sales support" for a code of grade 3 or an unknown code.
  std::string action;
  /// The component's codes.
  std::vector<DiagnosticsCode> codes;
  /// The component's measured values.
  std::vector<DiagnosticsValue> values;
  /// Whether the measured values are valid.
  bool sample_valid = false;
  /// Time of the measured values, microseconds.
  std::uint64_t sample_timestamp_us = 0;
};
OVIX_FIELDS(DiagnosticsEntry, id, name, kind, state, level, message, action, codes, values,
            sample_valid, sample_timestamp_us);

/// The host's diagnostics of one hand.
struct DiagnosticsFrame {
  static constexpr SchemaId kSchemaId = 0x8009;
  /// Sequence number and time of the frame.
  FrameHeader header;
  /// The hand's serial number.
  std::string serial_number;
  /// Overall level of the hand (a level word: "ok", "warn", "stale" or "error").
  std::string level;
  /// One entry per component.
  std::vector<DiagnosticsEntry> components;
  /// Codes that were active before the last power-off.
  std::vector<DiagnosticsCode> before_power_off;
};
OVIX_FIELDS(DiagnosticsFrame, header, serial_number, level, components, before_power_off);

}  // namespace ovix::core
