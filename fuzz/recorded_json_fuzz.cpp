// The recorded JSON form under arbitrary values: the first two bytes pick a recordable type by
// its schema id (little-endian), the rest is decoded as its compact payload. The form of a value
// that decodes must be JSON another parser accepts (nlohmann's), and what that parser reads,
// read back as the type, must give the same form again: every float bit for bit (the form writes
// each float in its shortest exact text, so two floats never share one) and every text byte for
// byte. A non-finite float is written as null, which reads back as no number.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "core/codec/json_text.hpp"
#include "core/codec/json_write.hpp"
#include "core/compact/compact.hpp"
#include "recording/sources/recordable.hpp"

namespace {

template <class T>
void check(std::span<const std::uint8_t> payload) {
  auto value = ovix::core::compact_decode<T>(payload);
  if (!value) return;
  const std::string form = ovix::core::codec::to_json_text(*value);
  const auto parsed = nlohmann::json::parse(form, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) std::abort();
  // nlohmann's own text of what it read (numbers as doubles in their shortest round-trip
  // text), read back as the type, gives the same form again; a non-finite float written as
  // null reads back as no number, so a text that does not decode must hold a null.
  const std::string theirs = parsed.dump();
  auto back = ovix::core::codec::from_json_text<T>(theirs);
  if (!back) {
    if (form.find("null") == std::string::npos) std::abort();
    return;
  }
  if (ovix::core::codec::to_json_text(*back) != form) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto id = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::span<const std::uint8_t> payload(data + 2, size - 2);
  ovix::recording::visit_recordable(
      id, [&](auto tag) { check<typename decltype(tag)::type>(payload); });
  return 0;
}
