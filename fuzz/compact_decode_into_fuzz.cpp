// Decoding into a value that already holds another must give what a fresh decode gives: the
// same success or failure, the same bytes left over, and a value with the same encoding. The
// first byte picks the schema type, the second where the input splits: the first part is
// decoded into the value first (whatever it leaves there), the second part over it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

template <class T>
void decode_over(Input first, Input second) {
  T value{};
  (void)ovix::core::compact_decode_into(first, value);
  auto over = ovix::core::compact_decode_into(second, value);
  auto fresh = ovix::core::compact_decode_with_rest<T>(second);
  if (over.has_value() != fresh.has_value()) std::abort();
  if (!over) return;
  if (over->size() != fresh->rest.size()) std::abort();
  if (ovix::core::compact_to_bytes(value) != ovix::core::compact_to_bytes(fresh->value))
    std::abort();
}

template <class... Ts>
void pick(ovix::core::TypeList<Ts...>, std::size_t index, Input first, Input second) {
  std::size_t i = 0;
  (void)((i++ == index ? (decode_over<Ts>(first, second), false) : true) && ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using Types = ovix::core::SchemaTypes;
  Input in(data + 2, size - 2);
  const std::size_t split = in.empty() ? 0 : data[1] % (in.size() + 1);
  pick(Types{}, data[0] % Types::size, in.first(split), in.subspan(split));
  return 0;
}
