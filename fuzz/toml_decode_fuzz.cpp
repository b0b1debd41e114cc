// TOML value decoding under arbitrary documents: the first byte picks the schema type, the
// rest is parsed by toml++; the value under key "v" is decoded. It must never crash, and a
// decoded value must encode to a TOML value that decodes to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/codec/toml.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace {

template <class T>
void check(const toml::node& node) {
  using namespace ovix::core::codec;
  auto v = from_toml_value<T>(node);
  if (!v) return;
  auto encoded = to_toml_value(*v);
  if (!encoded) return;  // a u64 above the TOML integer range
  auto again = from_toml_value<T>(**encoded);
  if (!again || ovix::core::compact_to_bytes(*again) != ovix::core::compact_to_bytes(*v)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error&) {
    return 0;
  }
  const toml::node* node = parsed.get("v");
  if (node == nullptr) return 0;
  std::size_t index = 0;
  [&]<class... Ts>(ovix::core::TypeList<Ts...>) {
    ((index++ == data[0] % sizeof...(Ts) ? check<Ts>(*node) : void()), ...);
  }(ovix::core::SchemaTypes{});
  return 0;
}
