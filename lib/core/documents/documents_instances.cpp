// The JSON codecs of the document types, instantiated once.
#include "core/codec/json_text_impl.hpp"
#include "core/codec/json_value_impl.hpp"
#include "core/codec/json_write_impl.hpp"
#include "core/documents/documents.hpp"

#define OVIX_INTERNAL_INSTANTIATE_DOCUMENT(T)                                                   \
  template ::ovix::base::json::JsonResult<T> ovix::core::codec::from_json_text<T>(              \
      std::string_view);                                                                        \
  template ::ovix::base::json::JsonResult<void> ovix::core::codec::read_json_text<T>(           \
      ::ovix::base::json::Reader&, T&);                                                         \
  template void ovix::core::codec::write_json<T>(::ovix::base::json::Writer&, const T&);        \
  template std::string ovix::core::codec::to_json_text<T>(const T&, ::ovix::base::json::Style); \
  template ::ovix::base::json::Value ovix::core::codec::to_json_value<T>(const T&);             \
  template ::ovix::base::json::JsonResult<T> ovix::core::codec::from_json_value<T>(             \
      ::ovix::base::json::Value);

OVIX_DOCUMENT_TYPES(OVIX_INTERNAL_INSTANTIATE_DOCUMENT)
