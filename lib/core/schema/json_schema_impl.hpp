#pragma once

// Generation of JSON-Schema documents. The template part only describes a type as data (a
// `SchemaShape`: its kind, names, field list, notes and the shapes of its members); the
// documents are built from that description by ordinary functions (json_schema.cpp). Include
// only where documents are instantiated.
//
// While a document is built, each nested type (record, enumeration, quaternion instance) is
// described once under "definitions" and referred to by "$ref"; `finish_schema_document`
// then applies the reference-sibling rule and replaces every reference by a full copy.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "core/schema/fields.hpp"
#include "core/schema/json_schema.hpp"

namespace ovix::core::internal {

namespace json = base::json;

inline constexpr std::string_view kDefinitionsPrefix = "#/definitions/";

/// State of the generation of one document.
struct SchemaContext {
  json::Object definitions;                       // definition name -> own schema
  std::map<std::string, std::string> name_table;  // type key -> definition name
  std::set<std::string, std::less<>> used_names;
};

template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

/// Format, whether "minimum" 0.0 applies, and schema name of a primitive.
struct PrimitiveInfo {
  std::string_view format;  // empty: none
  bool unsigned_minimum;
  std::string_view type;
  std::string_view schema_name;
};

template <class T>
constexpr std::optional<PrimitiveInfo> primitive_info() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return PrimitiveInfo{"uint8", true, "integer", "uint8"};
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return PrimitiveInfo{"uint16", true, "integer", "uint16"};
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return PrimitiveInfo{"uint32", true, "integer", "uint32"};
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return PrimitiveInfo{"uint64", true, "integer", "uint64"};
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return PrimitiveInfo{"int8", false, "integer", "int8"};
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return PrimitiveInfo{"int16", false, "integer", "int16"};
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return PrimitiveInfo{"int32", false, "integer", "int32"};
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return PrimitiveInfo{"int64", false, "integer", "int64"};
  else if constexpr (std::is_same_v<T, float>)
    return PrimitiveInfo{"float", false, "number", "float"};
  else if constexpr (std::is_same_v<T, double>)
    return PrimitiveInfo{"double", false, "number", "double"};
  else if constexpr (std::is_same_v<T, bool>)
    return PrimitiveInfo{"", false, "boolean", "Boolean"};
  else if constexpr (std::is_same_v<T, std::string>)
    return PrimitiveInfo{"", false, "string", "String"};
  else
    return std::nullopt;
}

/// What the document generator needs of a field type, as data.
struct SchemaShape;

/// The shape of a type; a function, so that a record may hold lists of itself.
using ShapeOf = const SchemaShape& (*)();

/// One field of a record: its name and the shape of its type.
struct FieldShape {
  std::string_view name;
  ShapeOf shape;
};

struct SchemaShape {
  enum class Kind : std::uint8_t { Primitive, List, Array, Optional, Record, Enum };

  Kind kind = Kind::Primitive;
  PrimitiveInfo primitive{};  // of a primitive
  ShapeOf element = nullptr;  // of a list, fixed array or optional
  std::uint64_t length = 0;   // of a fixed array
  // Of a record or an enumeration: the names and the traits.
  std::string_view type_name;
  std::string_view schema_name;
  std::string_view module;  // empty: derived from the type name
  std::string_view description;
  std::span<const FieldShape> fields;                         // of a record, in declaration order
  std::span<const FieldNote> field_notes;                     // of a record
  std::span<const std::string_view> enumerators;              // of an enumeration
  std::span<const std::string_view> enumerator_descriptions;  // empty: none
};

template <class T>
const SchemaShape& shape_of();

/// The fields of a record as the documents describe them: each field's name and the shape of
/// its member type, in declaration order. (The codecs' per-field facts are codec::RecordShape.)
template <Record T>
struct RecordFieldShapes {
  template <std::size_t I>
  using member = typename std::remove_cvref_t<decltype(std::get<I>(fields_of<T>))>::member_type;

  static constexpr auto fields = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldShape, sizeof...(I)>{
        FieldShape{std::get<I>(fields_of<T>).name, &shape_of<member<I>>}...};
  }
  (std::make_index_sequence<field_count<T>>{});
};

template <class T>
constexpr SchemaShape make_shape() {
  using Kind = SchemaShape::Kind;
  if constexpr (primitive_info<T>().has_value()) {
    return {.kind = Kind::Primitive, .primitive = *primitive_info<T>()};
  } else if constexpr (IsStdVector<T>::value) {
    return {.kind = Kind::List, .element = &shape_of<typename T::value_type>};
  } else if constexpr (IsStdArray<T>::value) {
    return {.kind = Kind::Array,
            .element = &shape_of<typename T::value_type>,
            .length = std::tuple_size_v<T>};
  } else if constexpr (IsStdOptional<T>::value) {
    return {.kind = Kind::Optional, .element = &shape_of<typename T::value_type>};
  } else if constexpr (Record<T>) {
    return {.kind = Kind::Record,
            .type_name = type_name<T>(),
            .schema_name = schema_name<T>(),
            .module = TypeTraits<T>::module,
            .description = TypeTraits<T>::description,
            .fields = RecordFieldShapes<T>::fields,
            .field_notes = TypeTraits<T>::field_notes};
  } else if constexpr (Enum<T>) {
    constexpr auto descriptions = TypeTraits<T>::enumerator_descriptions;
    static_assert(descriptions.empty() || descriptions.size() == enum_info<T>.enumerators.size());
    return {.kind = Kind::Enum,
            .type_name = type_name<T>(),
            .schema_name = schema_name<T>(),
            .module = TypeTraits<T>::module,
            .description = TypeTraits<T>::description,
            .enumerators = enumerator_names<T>,
            .enumerator_descriptions = descriptions};
  } else {
    static_assert(sizeof(T) == 0, "field type has no JSON schema");
  }
}

template <class T>
const SchemaShape& shape_of() {
  static constexpr SchemaShape shape = make_shape<T>();
  return shape;
}

/// Whether a type has a schema name (a primitive, a described type or a list of either): the
/// types whose documents can be titled.
template <class T>
constexpr bool has_schema_name() {
  if constexpr (primitive_info<T>().has_value() || Described<T>) {
    return true;
  } else if constexpr (IsStdVector<T>::value) {
    return has_schema_name<typename T::value_type>();
  } else {
    return false;
  }
}

/// Schema name of a field type: "uint8", "Array_of_double", "FrameHeader".
std::string field_schema_name(const SchemaShape& shape);

/// The schema of a field of this shape (a reference for a described type, registered in
/// `ctx`).
json::Value field_schema(const SchemaShape& shape, SchemaContext& ctx);

/// The own schema of a type: a record's object, an enumeration's names, else the field schema.
json::Value type_schema(const SchemaShape& shape, SchemaContext& ctx);

/// The whole document of a type of this shape.
json::Value generate_schema_document(const SchemaShape& shape);

template <class T>
std::string field_schema_name() {
  static_assert(has_schema_name<T>(), "field type has no schema name");
  return field_schema_name(shape_of<T>());
}

template <class T>
json::Value field_schema(SchemaContext& ctx) {
  return field_schema(shape_of<T>(), ctx);
}

template <class T>
json::Value type_schema(SchemaContext& ctx) {
  return type_schema(shape_of<T>(), ctx);
}

template <class T>
json::Value generate_schema_document() {
  static_assert(has_schema_name<T>(), "field type has no schema name");
  return generate_schema_document(shape_of<T>());
}

}  // namespace ovix::core::internal
