#pragma once

// Device instrumentation events: blocks of fixed 32-byte `SubRecord`s, little-endian at fixed
// offsets (bytes 9-11 are padding, written 0 and ignored), and the event payloads they carry in
// the compact encoding.
//
//   offset  0 ts_ms (u64)   8 node_id (u8)   12 active_min (u32)   16 event_id (u16)
//          18 seq (u8)     19 flags (u8)     20 payload (12 bytes)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/schema/types/telemetry_event.hpp"

namespace ovix::core {

/// Size of one record on the wire.
inline constexpr std::size_t kSubRecordSize = 32;

/// Event ids whose payloads this layer decodes.
inline constexpr std::uint16_t kFaultEdgeEventId = 0x0001;
inline constexpr std::uint16_t kSoftLimitHitEventId = 0x0002;

/// Bit 0 of `SubRecord::flags`: the record continues the event of the previous record of the
/// same node and event id.
inline constexpr std::uint8_t kSubRecordContinues = 0x01;

/// Reads the record in the first 32 bytes of `bytes`; nullopt when fewer are given. Later bytes
/// are ignored.
std::optional<SubRecord> sub_record_from_bytes(std::span<const std::uint8_t> bytes) noexcept;

/// The 32-byte wire form of `record`, padding zeroed.
std::array<std::uint8_t, kSubRecordSize> sub_record_to_bytes(const SubRecord& record) noexcept;

/// Reads a block of consecutive records; nullopt, with no partial result, when the block is
/// empty or its length is not a multiple of 32.
std::optional<std::vector<SubRecord>> decode_sub_records(std::span<const std::uint8_t> block);

/// A decoded event payload.
using TelemetryEvent = std::variant<FaultEdge, SoftLimitHit>;

/// Decodes the payload of event `event_id` (0x0001 `FaultEdge`, 0x0002 `SoftLimitHit`) in the
/// compact encoding; bytes after the value are ignored. nullopt for any other event id and for
/// any decoding error, running out of bytes included.
std::optional<TelemetryEvent> decode_telemetry_event(std::uint16_t event_id,
                                                     std::span<const std::uint8_t> payload);

}  // namespace ovix::core
