// The document readers under arbitrary bytes: the first byte picks the document, the rest is
// its text (or, for the telemetry queue, its file content). Each must return a value or an
// error, never crash; a document it returns must write out as text that reads back to a value
// that writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/codec/json_text.hpp"
#include "core/codec/json_write.hpp"
#include "core/documents/documents.hpp"

namespace {

template <class T>
void check(std::string_view text) {
  auto value = ovix::core::codec::from_json_text<T>(text);
  if (!value) return;
  const std::string once = ovix::core::codec::to_json_text(*value);
  auto again = ovix::core::codec::from_json_text<T>(once);
  if (!again) std::abort();
  if (ovix::core::codec::to_json_text(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace d = ovix::core::documents;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 12) {
    case 0:
      check<d::LatestRelease>(text);
      break;
    case 1:
      check<d::ApiResponse>(text);
      break;
    case 2:
      check<d::UpdateState>(text);
      break;
    case 3:
      check<d::Manifest>(text);
      break;
    case 4:
      check<d::RunManifest>(text);
      break;
    case 5:
      check<d::RecordingManifest>(text);
      break;
    case 6:
      check<d::CalibrationResultData>(text);
      break;
    case 7:
      check<d::BundleManifest>(text);
      break;
    case 8:
      check<d::EscalationRecord>(text);
      break;
    case 9:
      check<d::RawFormat>(text);
      break;
    case 10:
      check<std::vector<d::Entry>>(text);
      break;
    default: {
      auto events = d::decode_capture_events(std::span(data + 1, size - 1));
      if (!events) break;
      const auto bytes = d::encode_capture_events(*events);
      if (bytes.size() != d::capture_events_size(*events)) std::abort();
      auto again = d::decode_capture_events(bytes);
      if (!again || again->size() != events->size()) std::abort();
      break;
    }
  }
  return 0;
}
