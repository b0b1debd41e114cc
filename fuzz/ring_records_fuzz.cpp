// Feeds arbitrary bytes to the telemetry ring export as a device's answers: the input is cut
// into replies, each behind a two-byte little-endian length (the last one takes what is left),
// answered in order to the export's reads (head and windows); once they are used up every read
// fails. No crash, no read past a reply, statistics that add up, and a finished export only
// with whole records and events of their known lengths.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "sdk/telemetry/device_source/ring_export.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix;
  using namespace ovix::sdk;
  std::vector<std::vector<std::uint8_t>> replies;
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t want = data[at] | std::size_t{data[at + 1]} << 8;
    const std::size_t n = std::min(want, size - at - 2);
    replies.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  std::size_t next = 0;
  std::uint32_t requests = 0;
  RingAccess device;
  device.get = [&](std::string_view) -> Result<std::vector<std::uint8_t>, SdkError> {
    if (next >= replies.size()) return fail(SdkError::disconnected());
    return replies[next++];
  };
  device.set = [&](std::string_view,
                   std::span<const std::uint8_t> request) -> Result<void, SdkError> {
    if (request.size() != 10) std::abort();
    ++requests;
    return {};
  };
  const std::atomic<bool> cancelled{false};
  const auto exported = export_device_telemetry(device, cancelled);
  const ExportStats& stats = exported ? exported->stats : exported.error().stats;
  if (stats.round_trips > requests || stats.snapshot_retries > 4) std::abort();
  if (!exported) {
    if (stats.frames != 0 || stats.events != 0 || stats.reported != 0) std::abort();
    return 0;
  }
  if (stats.byte_count > kRingMaxBytes) std::abort();
  if (stats.frames + stats.malformed_frames != stats.byte_count / kRingRecordSize) std::abort();
  if (stats.unimportant_frames > stats.frames) std::abort();
  if (exported->events.size() != stats.events ||
      stats.events > stats.frames - stats.unimportant_frames)
    std::abort();
  const EventLengths lengths = telemetry_reassembler_config();
  for (const ReassembledEvent& event : exported->events) {
    const auto known = lengths.find(event.event_id);
    if (known == lengths.end() || event.payload.size() != known->second) std::abort();
  }
  return 0;
}
