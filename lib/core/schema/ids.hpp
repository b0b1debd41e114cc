#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core {

/// Id of no type.
inline constexpr SchemaId kInvalidSchemaId = 0;

/// Name of the type with schema id `id` for messages and listings: the structure's type name,
/// or the short text of a primitive ("u8", "String", "Vec<f32>"); "INVALID" for 0 and
/// "Unknown" for an id that names no type.
std::string_view schema_type_name(SchemaId id) noexcept;

/// Schema ids and names of the primitives, the string and the numeric lists.
template <class T>
struct PrimitiveSchemaId;

#define OVIX_INTERNAL_PRIMITIVE_ID(T, id, text)                        \
  template <>                                                          \
  struct PrimitiveSchemaId<T> : std::integral_constant<SchemaId, id> { \
    static constexpr std::string_view name = text;                     \
  }
OVIX_INTERNAL_PRIMITIVE_ID(std::uint8_t, 1, "u8");
OVIX_INTERNAL_PRIMITIVE_ID(std::uint16_t, 2, "u16");
OVIX_INTERNAL_PRIMITIVE_ID(std::uint32_t, 3, "u32");
OVIX_INTERNAL_PRIMITIVE_ID(std::uint64_t, 4, "u64");
OVIX_INTERNAL_PRIMITIVE_ID(std::int8_t, 5, "i8");
OVIX_INTERNAL_PRIMITIVE_ID(std::int16_t, 6, "i16");
OVIX_INTERNAL_PRIMITIVE_ID(std::int32_t, 7, "i32");
OVIX_INTERNAL_PRIMITIVE_ID(std::int64_t, 8, "i64");
OVIX_INTERNAL_PRIMITIVE_ID(float, 9, "f32");
OVIX_INTERNAL_PRIMITIVE_ID(double, 10, "f64");
OVIX_INTERNAL_PRIMITIVE_ID(bool, 11, "bool");
OVIX_INTERNAL_PRIMITIVE_ID(std::string, 12, "String");
OVIX_INTERNAL_PRIMITIVE_ID(std::vector<std::uint8_t>, 17, "Vec<u8>");
OVIX_INTERNAL_PRIMITIVE_ID(std::vector<std::uint16_t>, 18, "Vec<u16>");
OVIX_INTERNAL_PRIMITIVE_ID(std::vector<std::int16_t>, 19, "Vec<i16>");
OVIX_INTERNAL_PRIMITIVE_ID(std::vector<float>, 20, "Vec<f32>");
OVIX_INTERNAL_PRIMITIVE_ID(std::vector<double>, 21, "Vec<f64>");
#undef OVIX_INTERNAL_PRIMITIVE_ID

/// A type that has a schema id: a primitive of the table or a type with `kSchemaId`.
template <class T>
concept HasSchemaId = HasOwnSchemaId<T> || requires {
  PrimitiveSchemaId<T>::value;
};

/// The schema id of T.
template <HasSchemaId T>
inline constexpr SchemaId schema_id_of = [] {
  if constexpr (HasOwnSchemaId<T>) {
    return static_cast<SchemaId>(T::kSchemaId);
  } else {
    return PrimitiveSchemaId<T>::value;
  }
}();

}  // namespace ovix::core
