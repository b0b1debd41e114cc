// Feeds arbitrary bytes to the readers of a device's telemetry capability record and code-count
// table, and, cut into records, to the event reassembler: no crash, no read past the input, every
// completed event exactly its known length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sdk/telemetry/device_source/reassemble.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::sdk;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)parse_code_count_table(bytes);
  const auto capability = parse_capability(bytes);
  const EventLengths lengths =
      capability ? event_lengths_of(*capability) : telemetry_reassembler_config();

  // Records of 17 bytes: node, event id (2), sequence, flags, then the 12 payload bytes.
  constexpr std::size_t kRecord = 17;
  EventReassembler reassembler(lengths);
  for (std::size_t at = 0; at + kRecord <= size; at += kRecord) {
    ovix::core::SubRecord record;
    record.node_id = data[at];
    record.event_id = static_cast<std::uint16_t>(data[at + 1] | (data[at + 2] << 8));
    record.seq = data[at + 3];
    record.flags = data[at + 4];
    for (std::size_t i = 0; i < record.payload.size(); ++i) record.payload[i] = data[at + 5 + i];
    if (auto event = reassembler.push(record)) {
      const auto known = lengths.find(event->event_id);
      if (known == lengths.end() || event->payload.size() != known->second) std::abort();
    }
  }
  (void)reassembler.flush();
  return 0;
}
