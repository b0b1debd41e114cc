// Typed decoding from JSON text and from JSON values under arbitrary text: the first byte
// picks the schema type. Decoding must never crash; a decoded value must write out as text
// that decodes again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/json_write.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace {

template <class T>
void check(std::string_view text) {
  using namespace ovix::core::codec;
  if (auto v = from_json_text<T>(text)) {
    const std::string once = to_json_text(*v);
    auto again = from_json_text<T>(once);
    if (!again || ovix::core::compact_to_bytes(*again) != ovix::core::compact_to_bytes(*v)) {
      std::abort();
    }
  }
  if (auto tree = ovix::base::json::parse(text)) (void)from_json_value<T>(std::move(*tree));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t pick = data[0];
  std::size_t index = 0;
  [&]<class... Ts>(ovix::core::TypeList<Ts...>) {
    ((index++ == pick % sizeof...(Ts) ? check<Ts>(text) : void()), ...);
  }(ovix::core::SchemaTypes{});
  return 0;
}
