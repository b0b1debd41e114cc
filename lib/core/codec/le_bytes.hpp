#pragma once

// The raw little-endian payload encoding ("le_bytes"), which no message-schema type has.

#include <string>
#include <string_view>

#include "core/schema/fields.hpp"
#include "core/schema/ids.hpp"

namespace ovix::core::codec {

/// How a type is named in the refusals: a record's or enumeration's full type path
/// ("ovix_core::schemas::generated::current_cmd::CurrentCmd"), a primitive's schema type name
/// ("i32", "String").
template <class T>
std::string le_bytes_type_name() {
  if constexpr (Described<T>) {
    return type_path<T>();
  } else {
    return std::string(schema_type_name(schema_id_of<T>));
  }
}

/// The refusal text for a payload of T asked for in the raw little-endian encoding:
/// "ovix_core::schemas::generated::current_cmd::CurrentCmd does not support le_bytes
/// serialization".
template <class T>
std::string le_bytes_unsupported() {
  return le_bytes_type_name<T>() + " does not support le_bytes serialization";
}

/// The refusal text for a payload of T to be read from the raw little-endian encoding:
/// "... does not support le_bytes deserialization".
template <class T>
std::string le_bytes_undecodable() {
  return le_bytes_type_name<T>() + " does not support le_bytes deserialization";
}

}  // namespace ovix::core::codec
