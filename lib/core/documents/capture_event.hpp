#pragma once

// Usage telemetry events as they wait in the telemetry queue files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// One captured event, four texts.
struct CaptureEvent {
  std::string event;
  /// The identity the event is attributed to.
  std::string distinct_id;
  /// The event's properties as one JSON object text.
  std::string properties;
  std::string timestamp;
};
OVIX_FIELDS(CaptureEvent, event, distinct_id, properties, timestamp);

/// Bytes of a queue file holding `events`: 8, plus 32 and the four text lengths per event.
std::size_t capture_events_size(std::span<const CaptureEvent> events);

/// The content of a queue file: the event count as a u64 little-endian, then each event's
/// texts, each as its u64 little-endian byte length and its bytes. The buffer is sized once.
std::vector<std::uint8_t> encode_capture_events(std::span<const CaptureEvent> events);

/// Reads a whole queue file. Bytes after the last event are not looked at. Missing bytes give
/// `UnexpectedEnd`, a text that is not UTF-8 `BadUtf8`; a failure returns no event at all.
Result<std::vector<CaptureEvent>, CompactError> decode_capture_events(
    std::span<const std::uint8_t> bytes);

}  // namespace ovix::core::documents
