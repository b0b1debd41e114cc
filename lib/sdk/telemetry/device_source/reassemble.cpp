/*
 * Decodes the count-prefixed tables a device sends and joins split event records into whole
 * events. Both tables pass through one checked reader, so a short buffer yields nothing rather
 * than part of a table. A capability's entries can become the length table that decides when an
 * event is complete. The reassembler keeps open events and drop counters between calls, so records
 * must be pushed in stream order.
 */
#include "sdk/telemetry/device_source/reassemble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/little_endian.hpp"

namespace ovix::sdk {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kEntrySize = 4;
constexpr std::uint8_t kContinues = 0x01;
constexpr std::uint8_t kSynthesized = 0x04;
constexpr std::uint8_t kImportant = 0x08;

// The (u16, u16) entries after the 12-byte header, when every announced entry is there.
std::optional<std::vector<std::pair<std::uint16_t, std::uint16_t>>> checked_entries(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  const std::size_t n = bytes[4];
  // One entry needs 12 + 4 * 1 = 16 bytes. The count is a single byte, so the size is at most 12 +
  // 4 * 255 = 1032 and cannot overflow.
  if (bytes.size() < kHeaderSize + kEntrySize * n) return std::nullopt;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = kHeaderSize + kEntrySize * i;
    out.emplace_back(base::le_u16(bytes, at), base::le_u16(bytes, at + 2));
  }
  return out;
}

}  // namespace

std::optional<TelemetryCapability> parse_capability(std::span<const std::uint8_t> bytes) {
  auto entries = checked_entries(bytes);
  if (!entries) return std::nullopt;
  TelemetryCapability out;
  out.contract_version = base::le_u32(bytes, 0);
  out.second_word = base::le_u32(bytes, 8);
  // Removed only after the size check, so entries with id 0 still have to be present in the bytes.
  std::erase_if(*entries, [](const auto& e) { return e.first == 0; });
  out.events = std::move(*entries);
  return out;
}

EventLengths event_lengths_of(const TelemetryCapability& capability) {
  EventLengths out;
  // When an id is listed twice, the later length wins.
  for (const auto& [id, length] : capability.events) out.insert_or_assign(id, length);
  return out;
}

EventLengths telemetry_reassembler_config() {
  return {{0x0001, 12}, {0x0002, 12}, {0xFF01, 12}, {0xFF02, 12}, {0xFF03, 20}, {0xFF04, 28}};
}

std::string debug_text(const DropCounts& c) {
  return fmt::format(
      "DropCounts {{ orphan_continuation: {}, seq_gap: {}, replaced_incomplete: {}, "
      "unknown_event: {}, lagged_partial: {} }}",
      c.orphan_continuation, c.seq_gap, c.replaced_incomplete, c.unknown_event, c.lagged_partial);
}

std::optional<ReassembledEvent> EventReassembler::push(const core::SubRecord& record) {
  const auto length = lengths_.find(record.event_id);
  if (length == lengths_.end()) {
    ++drops_.unknown_event;
    return std::nullopt;
  }
  // Keyed by node as well, so the same event from two nodes can be open at once without mixing
  // bytes.
  const auto key = std::make_pair(record.node_id, record.event_id);
  auto open = pending_.find(key);
  if ((record.flags & kContinues) == 0) {
    if (open != pending_.end()) {
      ++drops_.replaced_incomplete;
      pending_.erase(open);
    }
    Partial started{{record.payload.begin(), record.payload.end()}, record, record.seq};
    open = pending_.emplace(key, std::move(started)).first;
  } else {
    if (open == pending_.end()) {
      ++drops_.orphan_continuation;
      return std::nullopt;
    }
    // The cast makes the number wrap, so 255 is followed by 0. After a gap the whole event is
    // gone, and its later continuations count as orphans.
    if (record.seq != static_cast<std::uint8_t>(open->second.last_seq + 1)) {
      ++drops_.seq_gap;
      pending_.erase(open);
      return std::nullopt;
    }
    open->second.bytes.insert(open->second.bytes.end(), record.payload.begin(),
                              record.payload.end());
    open->second.last_seq = record.seq;
  }
  // A 12-byte event completes with its first record; 0xFF03 with 20 bytes waits for a second.
  if (open->second.bytes.size() < length->second) return std::nullopt;
  // The partial is moved out first because the erase invalidates `open`.
  Partial done = std::move(open->second);
  pending_.erase(open);
  done.bytes.resize(length->second);
  ReassembledEvent event;
  event.payload = std::move(done.bytes);
  event.ts_ms = done.first.ts_ms;
  event.active_min = done.first.active_min;
  event.event_id = done.first.event_id;
  event.node_id = done.first.node_id;
  event.seq = done.first.seq;
  event.synthesized = (done.first.flags & kSynthesized) != 0;
  event.important = (done.first.flags & kImportant) != 0;
  return event;
}

std::uint32_t EventReassembler::flush() {
  const auto dropped = static_cast<std::uint32_t>(
      std::min<std::size_t>(pending_.size(), std::numeric_limits<std::uint32_t>::max()));
  pending_.clear();
  // Added in 64 bits, so the sum cannot wrap before it is clamped to the 32-bit counter.
  const std::uint64_t sum = std::uint64_t{drops_.lagged_partial} + dropped;
  drops_.lagged_partial = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  return dropped;
}

std::optional<CodeCountTable> parse_code_count_table(std::span<const std::uint8_t> bytes) {
  auto entries = checked_entries(bytes);
  if (!entries) return std::nullopt;
  CodeCountTable out;
  out.power_on_s = base::le_u32(bytes, 0);
  out.count_start_s = base::le_u32(bytes, 8);
  // Unlike capability entries, code 0 and repeated codes are kept as sent.
  out.counts = std::move(*entries);
  return out;
}

}  // namespace ovix::sdk
