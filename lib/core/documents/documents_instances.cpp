// The JSON codecs of the document types, instantiated once; the wide binary form of the
// telemetry queue events.
#include "core/codec/json_text_impl.hpp"
#include "core/codec/json_value_impl.hpp"
#include "core/codec/json_write_impl.hpp"
#include "core/codec/wide_binary_impl.hpp"
#include "core/documents/documents.hpp"

#define OVIX_INTERNAL_INSTANTIATE_DOCUMENT(T)                                                \
  template ::ovix::base::json::JsonResult<T> ovix::core::codec::from_json_text<T>(           \
      std::string_view);                                                                     \
  template ::ovix::base::json::JsonResult<void> ovix::core::codec::read_json_text<T>(        \
      ::ovix::base::json::Reader&, T&);                                                      \
  template void ovix::core::codec::write_json<T>(::ovix::base::json::Writer&, const T&);     \
  template std::string ovix::core::codec::to_json_text<T>(const T&, ::ovix::base::json::Style); \
  template ::ovix::base::json::Value ovix::core::codec::to_json_value<T>(const T&);               \
  template ::ovix::base::json::JsonResult<T> ovix::core::codec::from_json_value<T>(               \
      ::ovix::base::json::Value);

OVIX_DOCUMENT_TYPES(OVIX_INTERNAL_INSTANTIATE_DOCUMENT)

namespace ovix::core::documents {

std::size_t capture_events_size(std::span<const CaptureEvent> events) {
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

base::json::JsonResult<UpdateState> decode_update_state(std::string_view bytes) {
  return codec::from_json_text<UpdateState>(bytes);
}

}  // namespace ovix::core::documents
