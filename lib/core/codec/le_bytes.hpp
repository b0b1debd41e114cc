#pragma once

// The raw little-endian payload encoding ("le_bytes"). Only the byte vector has it (its raw form
// is its bytes, unchanged); every other type refuses it with a text that names the type.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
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

/// Whether T has a raw little-endian form: a trait, true for the byte vector only.
template <class T>
struct HasLeBytesForm : std::false_type {};
template <>
struct HasLeBytesForm<std::vector<std::uint8_t>> : std::true_type {};

/// Reads T from its raw form, or the refusal text (`le_bytes_undecodable`) for a type without
/// one; such a type does not look at the bytes.
template <class T>
Result<T, std::string> le_bytes_decode(std::span<const std::uint8_t> bytes) {
  if constexpr (HasLeBytesForm<T>::value) {
    return T(bytes.begin(), bytes.end());
  } else {
    (void)bytes;
    return fail(le_bytes_undecodable<T>());
  }
}

/// The raw form of `value`, or the refusal text (`le_bytes_unsupported`).
template <class T>
Result<std::vector<std::uint8_t>, std::string> le_bytes_encode(const T& value) {
  if constexpr (HasLeBytesForm<T>::value) {
    return std::vector<std::uint8_t>(value.begin(), value.end());
  } else {
    (void)value;
    return fail(le_bytes_unsupported<T>());
  }
}

}  // namespace ovix::core::codec
