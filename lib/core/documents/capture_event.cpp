/*
 * Turns telemetry events into the bytes of a queue file and back through the wide codec, computing
 * the exact size before encoding.
 */
#include "core/documents/capture_event.hpp"

#include "core/codec/wide_binary_impl.hpp"

namespace ovix::core::documents {

std::size_t capture_events_size(std::span<const CaptureEvent> events) {
  // The count prefix; an event of "a", "", "{}" and "t" adds 32 + 4, giving 44.
  std::size_t n = 8;
  for (const CaptureEvent& e : events) n += codec::wide_size(e);
  return n;
}

std::vector<std::uint8_t> encode_capture_events(std::span<const CaptureEvent> events) {
  std::vector<std::uint8_t> out;
  out.reserve(capture_events_size(events));
  codec::wide_internal::put_le(static_cast<std::uint64_t>(events.size()), out);
  for (const CaptureEvent& e : events) codec::wide_append(e, out);
  return out;
}

Result<std::vector<CaptureEvent>, CompactError> decode_capture_events(
    std::span<const std::uint8_t> bytes) {
  return codec::wide_decode<std::vector<CaptureEvent>>(bytes);
}

}  // namespace ovix::core::documents
