#include "core/telemetry/sub_record.hpp"

#include <algorithm>

#include "core/compact/compact.hpp"

namespace ovix::core {
namespace {

template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[at + i]) << (8 * i);
  return value;
}

template <class T>
void write_le(std::span<std::uint8_t> bytes, std::size_t at, T value) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

template <class T>
std::optional<TelemetryEvent> decode_as(std::span<const std::uint8_t> payload) {
  auto decoded = compact_decode<T>(payload);
  if (!decoded) return std::nullopt;
  return TelemetryEvent{std::move(*decoded)};
}

}  // namespace

std::optional<SubRecord> sub_record_from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < kSubRecordSize) return std::nullopt;
  SubRecord record;
  record.ts_ms = read_le<std::uint64_t>(bytes, 0);
  record.node_id = bytes[8];
  record.active_min = read_le<std::uint32_t>(bytes, 12);
  record.event_id = read_le<std::uint16_t>(bytes, 16);
  record.seq = bytes[18];
  record.flags = bytes[19];
  std::copy_n(bytes.begin() + 20, record.payload.size(), record.payload.begin());
  return record;
}

std::array<std::uint8_t, kSubRecordSize> sub_record_to_bytes(const SubRecord& record) noexcept {
  std::array<std::uint8_t, kSubRecordSize> bytes{};
  write_le(std::span(bytes), 0, record.ts_ms);
  bytes[8] = record.node_id;
  write_le(std::span(bytes), 12, record.active_min);
  write_le(std::span(bytes), 16, record.event_id);
  bytes[18] = record.seq;
  bytes[19] = record.flags;
  std::copy(record.payload.begin(), record.payload.end(), bytes.begin() + 20);
  return bytes;
}

std::optional<std::vector<SubRecord>> decode_sub_records(std::span<const std::uint8_t> block) {
  if (block.empty() || block.size() % kSubRecordSize != 0) return std::nullopt;
  std::vector<SubRecord> records;
  records.reserve(block.size() / kSubRecordSize);
  for (std::size_t at = 0; at < block.size(); at += kSubRecordSize) {
    records.push_back(*sub_record_from_bytes(block.subspan(at, kSubRecordSize)));
  }
  return records;
}

std::optional<TelemetryEvent> decode_telemetry_event(std::uint16_t event_id,
                                                     std::span<const std::uint8_t> payload) {
  switch (event_id) {
    case kFaultEdgeEventId:
      return decode_as<FaultEdge>(payload);
    case kSoftLimitHitEventId:
      return decode_as<SoftLimitHit>(payload);
    default:
      return std::nullopt;
  }
}

}  // namespace ovix::core
