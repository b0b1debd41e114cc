// The JSON value builder and decoder, instantiated once for every message-schema type.
#include "core/codec/json_value_impl.hpp"
#include "core/schema/types.hpp"

#define OVIX_INTERNAL_INSTANTIATE(T)                                                       \
  template ::ovix::base::json::Value ovix::core::codec::to_json_value<T>(const T&);        \
  template ::ovix::base::json::JsonResult<T> ovix::core::codec::from_json_value<T>(        \
      ::ovix::base::json::Value);

namespace ovix::core {
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_INSTANTIATE)
OVIX_NESTED_TYPES(OVIX_INTERNAL_INSTANTIATE)
}  // namespace ovix::core
