// The JSON text decoder, instantiated once for every message-schema type. The codecs are split
// over several translation units so that each compiles in bounded memory, in parallel.
#include "core/codec/json_text_impl.hpp"
#include "core/schema/types.hpp"

#define OVIX_INTERNAL_INSTANTIATE(T) \
  template ::ovix::base::json::JsonResult<T> ovix::core::codec::from_json_text<T>(           \
      std::string_view);                                                                     \
  template ::ovix::base::json::JsonResult<void> ovix::core::codec::read_json_text<T>(        \
      ::ovix::base::json::Reader&, T&);

namespace ovix::core {
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_INSTANTIATE)
OVIX_NESTED_TYPES(OVIX_INTERNAL_INSTANTIATE)
}  // namespace ovix::core
