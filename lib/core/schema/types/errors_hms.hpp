#pragma once

// Fault state of a device: a fault is a component id and a 16-bit code (see core/catalog). The
// active-code stream, the fault history, inject and clear commands, per-level error status and a
// joint's error log.

#include <cstdint>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"

namespace ovix::core {

/// One fault, as a component and a code (nested only).
struct HmsErrorCode {
  /// Component that raised the fault.
  std::uint8_t component_id = 0;
  /// Fault code.
  std::uint16_t code = 0;
};
OVIX_FIELDS(HmsErrorCode, component_id, code);

/// The device's error-code stream; one frame lists the codes active now and those that were active
/// before the last power-off.
struct HmsCodesFrame {
  static constexpr SchemaId kSchemaId = 346;
  /// Sequence number and time of the frame.
  FrameHeader header;
  /// Accumulated powered-on time of the device over its life, seconds.
  std::uint32_t power_on_total_s = 0;
  /// Time since the current power-on, seconds.
  std::uint32_t power_on_s = 0;
  /// Fault-free time, seconds.
  std::uint32_t fault_free_sec = 0;
  /// Whether a fault period has started (a rising fault edge).
  bool fault_rising = false;
  /// Time of the last falling fault edge, seconds.
  std::uint32_t last_fall_s = 0;
  /// The codes active now.
  std::vector<HmsErrorCode> codes;
  /// Number of active codes that the frame does not list.
  std::uint8_t missed = 0;
  /// The codes that were active before the last power-off.
  std::vector<HmsErrorCode> before_power_off;
  /// Ids of components whose codes were cut from the lists.
  std::vector<std::uint8_t> truncated_components;
  /// Number of codes active before the last power-off that the frame does not list.
  std::uint8_t before_power_off_missed = 0;
};
OVIX_FIELDS(HmsCodesFrame, header, power_on_total_s, power_on_s, fault_free_sec, fault_rising,
            last_fall_s, codes, missed, before_power_off, truncated_components,
            before_power_off_missed);

/// The history of one fault (nested only).
struct HmsErrorHistoryEntry {
  /// Component.
  std::uint8_t component_id = 0;
  /// Fault code.
  std::uint16_t code = 0;
  /// Whether the fault is active now.
  bool active = false;
  /// How many times the fault became active.
  std::uint16_t count = 0;
  /// When it first became active.
  std::uint64_t first_active_us = 0;
  /// When it last became active.
  std::uint64_t last_active_us = 0;
  /// When it was last cleared.
  std::uint64_t last_cleared_us = 0;
};
OVIX_FIELDS(HmsErrorHistoryEntry, component_id, code, active, count, first_active_us,
            last_active_us, last_cleared_us);

/// The device's fault history table.
struct HmsErrorHistory {
  static constexpr SchemaId kSchemaId = 552;
  /// Time at which the history was read out.
  std::uint64_t timestamp_us = 0;
  /// Time since the current power-on, seconds.
  std::uint32_t power_on_s = 0;
  /// Count of history records that the device could not keep.
  std::uint16_t overflow = 0;
  /// One entry per fault (component and code).
  std::vector<HmsErrorHistoryEntry> entries;
};
OVIX_FIELDS(HmsErrorHistory, timestamp_us, power_on_s, overflow, entries);

/// Command to inject a fault code, used to exercise the fault path (the catalog's test codes, whose
/// cause reads "SDK test injection", exist for it).
struct HmsErrorInject {
  static constexpr SchemaId kSchemaId = 551;
  /// Component to raise the code on.
  std::uint8_t component_id = 0;
  /// Code to raise.
  std::uint16_t code = 0;
  /// How long the injected condition is held, milliseconds.
  std::uint16_t hold_ms = 0;
};
OVIX_FIELDS(HmsErrorInject, component_id, code, hold_ms);

/// Command to clear a fault code.
struct HmsErrorClear {
  static constexpr SchemaId kSchemaId = 553;
  /// Component.
  std::uint8_t component_id = 0;
  /// Code to clear.
  std::uint16_t code = 0;
};
OVIX_FIELDS(HmsErrorClear, component_id, code);

/// One 16-bit value per fault level of the catalogs, in the order of rising severity.
struct ErrorStatus {
  static constexpr SchemaId kSchemaId = 326;
  /// Level "Warning".
  std::uint16_t warning = 0;
  /// Level "DeferredStop".
  std::uint16_t deferred_stop = 0;
  /// Level "ImmediateStop".
  std::uint16_t immediate_stop = 0;
  /// Level "Fatal".
  std::uint16_t fatal = 0;
};
OVIX_FIELDS(ErrorStatus, warning, deferred_stop, immediate_stop, fatal);

/// One logged error of a joint.
struct ErrorLogEntry {
  static constexpr SchemaId kSchemaId = 328;
  /// Fault code.
  std::uint16_t error_code = 0;
  /// Flags of the record, as the device sets them.
  std::uint8_t flags = 0;
  /// Device time of the record, microseconds.
  std::uint64_t timestamp_us = 0;
  /// Time since power-on at the record, microseconds.
  std::uint64_t uptime_us = 0;
};
OVIX_FIELDS(ErrorLogEntry, error_code, flags, timestamp_us, uptime_us);

/// A joint's error log.
struct ErrorLog {
  static constexpr SchemaId kSchemaId = 327;
  /// The logged errors, in the device's order.
  std::vector<ErrorLogEntry> entries;
};
OVIX_FIELDS(ErrorLog, entries);

}  // namespace ovix::core
