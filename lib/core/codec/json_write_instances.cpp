// The declaration-order JSON writer, instantiated once for every message-schema type.
#include "core/codec/json_write_impl.hpp"
#include "core/schema/types.hpp"

#define OVIX_INTERNAL_INSTANTIATE(T)                                                       \
  template void ovix::core::codec::write_json<T>(::ovix::base::json::Writer&, const T&);   \
  template std::string ovix::core::codec::to_json_text<T>(const T&, ::ovix::base::json::Style);

namespace ovix::core {
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_INSTANTIATE)
OVIX_NESTED_TYPES(OVIX_INTERNAL_INSTANTIATE)
}  // namespace ovix::core
