#pragma once

// Reading what a device reports about itself: its telemetry capability record, the
// reassembly of events that it splits over several 32-byte records, and its table of
// fault-code counts. Every length and count the device announces is checked against the bytes
// it sent before anything is kept.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/schema/types/telemetry_event.hpp"

namespace ovix::sdk {

/// Payload length of each known event id.
using EventLengths = std::map<std::uint16_t, std::uint16_t>;

/// The events a device says it reports (its "telemetry/capability" record): a u32 contract
/// version, a u8 entry count at 4, a u32 at 8 and, from 12, entries of a u16 event id and a
/// u16 payload length, all little-endian.
struct TelemetryCapability {
  std::uint32_t contract_version = 0;
  std::uint32_t second_word = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> events;  ///< id 0 left out
};

/// None when the record is shorter than 12 bytes or than its entries.
std::optional<TelemetryCapability> parse_capability(std::span<const std::uint8_t> bytes);

/// The length table of a capability's events.
EventLengths event_lengths_of(const TelemetryCapability& capability);

/// The known events and their payload lengths: 0x0001 and 0x0002 12 bytes, 0xFF01 and 0xFF02
/// 12, 0xFF03 20, 0xFF04 28.
EventLengths telemetry_reassembler_config();

/// Records dropped by a reassembler, by reason.
struct DropCounts {
  std::uint32_t orphan_continuation = 0;  ///< a continuation without an open event
  std::uint32_t seq_gap = 0;              ///< a continuation out of sequence (event dropped)
  std::uint32_t replaced_incomplete = 0;  ///< a new start replaced an open event
  std::uint32_t unknown_event = 0;        ///< an event id without a known length
  std::uint32_t lagged_partial = 0;       ///< open events dropped after a lag (saturating)
  friend bool operator==(const DropCounts&, const DropCounts&) = default;
};

/// "DropCounts { orphan_continuation: 0, seq_gap: 0, ... }".
std::string debug_text(const DropCounts& counts);

/// A complete event, with the fields of its first record.
struct ReassembledEvent {
  std::vector<std::uint8_t> payload;  ///< exactly the known length of `event_id`
  std::uint64_t ts_ms = 0;
  std::uint32_t active_min = 0;
  std::uint16_t event_id = 0;
  std::uint8_t node_id = 0;
  std::uint8_t seq = 0;
  bool synthesized = false;  ///< flag bit 2
  bool important = false;    ///< flag bit 3
};

/// Joins the records of multi-record events, per (node, event id). Owned by one task.
class EventReassembler {
 public:
  explicit EventReassembler(EventLengths lengths) : lengths_(std::move(lengths)) {}

  /// One record; the event it completes, if any.
  std::optional<ReassembledEvent> push(const core::SubRecord& record);
  /// Drops every open event; returns how many.
  std::uint32_t flush();
  const DropCounts& drops() const noexcept { return drops_; }

 private:
  struct Partial {
    std::vector<std::uint8_t> bytes;
    core::SubRecord first;
    std::uint8_t last_seq = 0;
  };
  EventLengths lengths_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, Partial> pending_;
  DropCounts drops_;
};

/// A device's fault-code count table ("telemetry/code_counts"): u32 powered-on seconds, u8
/// entry count at 4, u32 counting-start seconds at 8, entries of u16 code and u16 count from 12.
struct CodeCountTable {
  std::uint32_t power_on_s = 0;
  std::uint32_t count_start_s = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> counts;
};

/// None when the table is shorter than 12 bytes or than its entries; later bytes are ignored.
std::optional<CodeCountTable> parse_code_count_table(std::span<const std::uint8_t> bytes);

}  // namespace ovix::sdk
