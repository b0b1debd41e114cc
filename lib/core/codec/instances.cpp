// The JSON codecs, instantiated once for every message-schema type.
#include "core/codec/json_text_impl.hpp"
#include "core/codec/json_value_impl.hpp"
#include "core/codec/json_write_impl.hpp"
#include "core/schema/types.hpp"

// Each use emits explicit definitions of the six JSON functions for one type, so the templates'
// bodies are compiled here from the _impl headers. The function names are written without a
// leading `::`, because after a return type such as JsonResult<T> it would be read as a member of
// that type. The signatures must match the templates' declarations exactly.
#define OVIX_INTERNAL_INSTANTIATE_JSON(T)                                                    \
  template ::ovix::base::json::JsonResult<T> ovix::core::codec::from_json_text<T>(           \
      std::string_view);                                                                     \
  template ::ovix::base::json::JsonResult<void> ovix::core::codec::read_json_text<T>(        \
      ::ovix::base::json::Reader&, T&);                                                      \
  template ::ovix::base::json::Value ovix::core::codec::to_json_value<T>(const T&);          \
  template ::ovix::base::json::JsonResult<T> ovix::core::codec::from_json_value<T>(          \
      ::ovix::base::json::Value);                                                            \
  template void ovix::core::codec::write_json<T>(::ovix::base::json::Writer&, const T&);     \
  template std::string ovix::core::codec::to_json_text<T>(const T&, ::ovix::base::json::Style);

namespace ovix::core {
// The lists expand inside ovix::core, which encloses codec, as an explicit instantiation requires.
// A type named in both lists would be instantiated twice.
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_INSTANTIATE_JSON)
OVIX_NESTED_TYPES(OVIX_INTERNAL_INSTANTIATE_JSON)
}  // namespace ovix::core
