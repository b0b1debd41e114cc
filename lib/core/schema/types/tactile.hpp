#pragma once

// Tactile types: the data glove's 24 x 31 tactile matrix (744 taxels, row by row: taxel (r, c) is
// element r * 31 + c), what the SDK derives from it, and the first-generation hand's tactile glove.
// The types carry any length; only consumers check it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"

namespace ovix::core {

/// One tactile matrix frame of the data glove.
struct TactileFrame {
  static constexpr SchemaId kSchemaId = 256;
  /// Common header of the frame.
  FrameHeader header;
  /// One value per taxel, 744 for the glove, row by row.
  std::vector<float> data;
};
OVIX_FIELDS(TactileFrame, header, data);

/// One frame of raw tactile readings.
struct TactileRawFrame {
  static constexpr SchemaId kSchemaId = 257;
  /// Common header.
  FrameHeader header;
  /// Raw readings of the tactile sensor.
  std::vector<std::uint16_t> data;
};
OVIX_FIELDS(TactileRawFrame, header, data);

/// The tactile values grouped by hand zone.
struct TactileZones {
  static constexpr SchemaId kSchemaId = 258;
  /// Common header.
  FrameHeader header;
  /// Values of the palm zone.
  std::vector<float> palm;
  /// Values of the thumb zone.
  std::vector<float> thumb;
  /// Values of the index-finger zone.
  std::vector<float> index;
  /// Values of the middle-finger zone.
  std::vector<float> middle;
  /// Values of the ring-finger zone.
  std::vector<float> ring;
  /// Values of the little-finger zone.
  std::vector<float> pinky;
};
OVIX_FIELDS(TactileZones, header, palm, thumb, index, middle, ring, pinky);

/// A zone mapping.
struct ZoneMap {
  static constexpr SchemaId kSchemaId = 259;
  /// The mapping's bytes.
  std::vector<std::uint8_t> mapping;
};
OVIX_FIELDS(ZoneMap, mapping);

/// Output of the SDK's tactile contact model for one glove frame.
struct TactileResidual {
  static constexpr SchemaId kSchemaId = 0x8102;
  /// Common header.
  FrameHeader header;
  /// Residual value per taxel, 744 values row by row.
  std::vector<float> data;
};
OVIX_FIELDS(TactileResidual, header, data);

/// Per-taxel contact decision computed from a `TactileResidual`.
struct TactileBinary {
  static constexpr SchemaId kSchemaId = 0x8101;
  /// Common header.
  FrameHeader header;
  /// 744 values row by row: 1 where the taxel is judged in contact, 0 elsewhere.
  std::vector<float> data;
};
OVIX_FIELDS(TactileBinary, header, data);

/// One pressure frame of the first-generation hand's tactile glove.
struct TactileGloveFrame {
  static constexpr SchemaId kSchemaId = 544;
  /// Which hand the glove is on, as the glove reports it.
  std::uint8_t handedness = 0;
  /// Frame sequence number.
  std::uint32_t sequence = 0;
  /// Device time of the frame, milliseconds.
  std::uint32_t timestamp_ms = 0;
  /// Pressure value per sensing point.
  std::vector<float> pressure;
};
OVIX_FIELDS(TactileGloveFrame, handedness, sequence, timestamp_ms, pressure);

/// Link status of the tactile glove.
struct TactileGloveStatus {
  static constexpr SchemaId kSchemaId = 533;
  /// State code of the tactile glove.
  std::uint8_t state = 0;
  /// Time since the last frame was received, milliseconds.
  std::uint32_t last_frame_age_ms = 0;
};
OVIX_FIELDS(TactileGloveStatus, state, last_frame_age_ms);

/// Running counters of the tactile glove.
struct TactileGloveDiagnostics {
  static constexpr SchemaId kSchemaId = 545;
  /// Time since the glove started, milliseconds.
  std::uint32_t uptime_ms = 0;
  /// Frames counted by the glove; the glove counts in 32 bits, so the value always fits in 32 bits.
  std::uint64_t frame_count = 0;
  /// Frames with a CRC error.
  std::uint32_t crc_err_count = 0;
  /// Frame dropouts.
  std::uint32_t dropout_count = 0;
  /// USB resets of the glove's link; the glove counts in 16 bits, so the value always fits in 16
  /// bits.
  std::uint32_t usb_reset_count = 0;
};
OVIX_FIELDS(TactileGloveDiagnostics, uptime_ms, frame_count, crc_err_count, dropout_count,
            usb_reset_count);

/// Identity of the tactile glove.
struct TactileGloveDeviceInfo {
  static constexpr SchemaId kSchemaId = 546;
  /// Serial number, at most 24 characters (the glove reports it in a 24-byte field, ended by the
  /// first zero byte or the field's end).
  std::string serial;
  /// Hardware revision, four numbers.
  std::array<std::uint8_t, 4> hw_revision{};
  /// Firmware version, four numbers.
  std::array<std::uint8_t, 4> fw_version{};
};
OVIX_FIELDS(TactileGloveDeviceInfo, serial, hw_revision, fw_version);

}  // namespace ovix::core
