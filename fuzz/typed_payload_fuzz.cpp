// The client's typed payload decoding under arbitrary bytes: the first two bytes pick the
// type by its schema id (little-endian), the rest is decoded in all three payload encodings.
// A value that decodes must encode back in the same encoding; in the compact and raw forms the
// encoded bytes must decode to a value with the same compact form (a JSON text may hold a
// number that reads as infinity, which JSON writes as null, so it is not read back).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "client/typed/payload_codec.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
void decode_all(std::span<const std::uint8_t> in) {
  for (std::uint8_t format : {0, 1, 2}) {
    auto value = ovix::client::decode_stream_payload<T>(in, format);
    if (!value) continue;
    auto encoded = ovix::client::encode_stream_payload(*value, format);
    // The compact scratch holds 4096 bytes, so a longer value cannot come back in that form.
    if (!encoded) {
      if (format == 0 && ovix::core::compact_to_bytes(*value).size() > 4096) continue;
      std::abort();
    }
    if (format == 1) continue;
    auto again = ovix::client::decode_stream_payload<T>(*encoded, format);
    if (!again || ovix::core::compact_to_bytes(*again) != ovix::core::compact_to_bytes(*value)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto id = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  ovix::core::visit_schema(id, [&](auto tag) { decode_all<typename decltype(tag)::type>(rest); });
  return 0;
}
