#pragma once

// Fingertip sensor types of the second-generation hand: sensor description, data stream,
// reassembled camera images, and the chunked transfers of the description and of the configuration.
// Finger numbers: 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky.

#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"

namespace ovix::core {

/// Description of one fingertip sensor.
struct FingertipSensorInfo {
  static constexpr SchemaId kSchemaId = 334;
  /// Common header.
  FrameHeader header;
  /// Digest that identifies this description; data messages described by it carry the same value in
  /// `info_digest`.
  std::uint32_t digest = 0;
  /// Sensor model.
  std::string model;
  /// Sensor device type number.
  std::uint16_t device_type = 0;
  /// Data rate, hertz.
  float rate_hz = 0;
  /// A JSON document that describes how the `data` bytes of the matching `FingertipSensorData` are
  /// laid out; the live visualization interprets it.
  std::string format;
};
OVIX_FIELDS(FingertipSensorInfo, header, digest, model, device_type, rate_hz, format);

/// One message of a fingertip sensor's data stream.
struct FingertipSensorData {
  static constexpr SchemaId kSchemaId = 335;
  /// Common header; its sequence number increases by one per message.
  FrameHeader header;
  /// `digest` of the `FingertipSensorInfo` that describes `data`; a change means the description
  /// changed and must be read again.
  std::uint32_t info_digest = 0;
  /// Sensor data laid out as the description's `format` says; for a camera stream, successive
  /// pieces of a JPEG image.
  std::vector<std::uint8_t> data;
};
OVIX_FIELDS(FingertipSensorData, header, info_digest, data);

/// One complete fingertip camera image.
struct FingertipImage {
  static constexpr SchemaId kSchemaId = 0x8103;
  /// Common header.
  FrameHeader header;
  /// Image width in pixels, taken from the JPEG frame header.
  std::uint16_t width = 0;
  /// Image height in pixels, taken from the JPEG frame header.
  std::uint16_t height = 0;
  /// Image encoding; the SDK writes "jpeg".
  std::string format;
  /// The complete encoded image, from its start marker (bytes 0xFF 0xD8) to its end marker (0xFF
  /// 0xD9).
  std::vector<std::uint8_t> data;
};
OVIX_FIELDS(FingertipImage, header, width, height, format, data);

/// Request for one chunk of a sensor's description.
struct FingertipInfoReq {
  static constexpr SchemaId kSchemaId = 336;
  /// Finger number (0 thumb … 4 pinky).
  std::uint8_t finger = 0;
  /// Byte offset of the wanted chunk in the encoded description.
  std::uint16_t offset = 0;
};
OVIX_FIELDS(FingertipInfoReq, finger, offset);

/// One chunk of a sensor's description.
struct FingertipInfoChunk {
  static constexpr SchemaId kSchemaId = 337;
  /// Finger number, as in the request.
  std::uint8_t finger = 0;
  /// Byte offset of `chunk`, as in the request.
  std::uint16_t offset = 0;
  /// Length in bytes of the whole encoded description.
  std::uint16_t total = 0;
  /// The bytes from `offset` on; empty when `offset` has reached the end.
  std::vector<std::uint8_t> chunk;
};
OVIX_FIELDS(FingertipInfoChunk, finger, offset, total, chunk);

/// Request for one chunk of a sensor's configuration.
struct FingertipConfigReq {
  static constexpr SchemaId kSchemaId = 368;
  /// Id chosen by the requester, returned in the answer.
  std::uint64_t request_id = 0;
  /// Finger number.
  std::uint8_t finger = 0;
  /// Byte offset of the wanted chunk.
  std::uint32_t off = 0;
  /// Number of bytes wanted.
  std::uint16_t len = 0;
};
OVIX_FIELDS(FingertipConfigReq, request_id, finger, off, len);

/// Answer to a `FingertipConfigReq`.
struct FingertipConfigChunk {
  static constexpr SchemaId kSchemaId = 369;
  /// Result code of the read.
  std::uint8_t status = 0;
  /// `request_id` of the request answered.
  std::uint64_t request_id = 0;
  /// Finger number.
  std::uint8_t finger = 0;
  /// Byte offset of `payload`.
  std::uint32_t off = 0;
  /// Number of bytes in `payload`.
  std::uint16_t len = 0;
  /// Size in bytes of the whole configuration.
  std::uint32_t total = 0;
  /// CRC-32 check value.
  std::uint32_t crc32 = 0;
  /// The configuration bytes from `off`.
  std::vector<std::uint8_t> payload;
};
OVIX_FIELDS(FingertipConfigChunk, status, request_id, finger, off, len, total, crc32, payload);

/// One chunk of a configuration to be written.
struct FingertipConfigWrite {
  static constexpr SchemaId kSchemaId = 370;
  /// Id of the write session, the same for all chunks of one configuration.
  std::uint64_t session_id = 0;
  /// Finger number.
  std::uint8_t finger = 0;
  /// Size in bytes of the whole configuration.
  std::uint32_t total = 0;
  /// Byte offset of `payload`.
  std::uint32_t off = 0;
  /// The configuration bytes from `off`.
  std::vector<std::uint8_t> payload;
};
OVIX_FIELDS(FingertipConfigWrite, session_id, finger, total, off, payload);

/// The device's answer to a `FingertipConfigWrite`.
struct FingertipConfigWriteStatus {
  static constexpr SchemaId kSchemaId = 371;
  /// Result code of the write.
  std::uint8_t status = 0;
  /// Session answered.
  std::uint64_t session_id = 0;
  /// Finger number.
  std::uint8_t finger = 0;
  /// Size of the whole configuration.
  std::uint32_t total = 0;
  /// Offset of the chunk answered.
  std::uint32_t off = 0;
  /// Bytes accepted from that chunk.
  std::uint16_t len = 0;
  /// Offset the device expects next.
  std::uint32_t next_off = 0;
};
OVIX_FIELDS(FingertipConfigWriteStatus, status, session_id, finger, total, off, len, next_off);

}  // namespace ovix::core
