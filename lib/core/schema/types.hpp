#pragma once

// The type lists of the message-schema tree. A new type is declared in its header, with its
// field list and traits, and named once in one of the lists below; every codec instantiates
// itself over these lists.

#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/ids.hpp"
#include "core/schema/types/all.hpp"

/// Every type that has a schema id (primitives, string, numeric lists, structures).
// The table is laid out by hand: the formatter would wrap it as one expression.
// clang-format off
#define OVIX_SCHEMA_TYPES(X)                                                                 \
  X(std::uint8_t) X(std::uint16_t) X(std::uint32_t) X(std::uint64_t) X(std::int8_t)           \
  X(std::int16_t) X(std::int32_t) X(std::int64_t) X(float) X(double) X(bool) X(std::string)  \
  X(std::vector<std::uint8_t>) X(std::vector<std::uint16_t>) X(std::vector<std::int16_t>)    \
  X(std::vector<float>) X(std::vector<double>)                                               \
  X(FrameTransforms) X(PointCloud) OVIX_MORE_SCHEMA_TYPES(X)
// clang-format on

/// Records and enumerations that occur only nested inside other types (no schema id).
// The table is laid out by hand: the formatter would wrap it as one expression.
// clang-format off
#define OVIX_NESTED_TYPES(X)                                                                 \
  X(FrameHeader) X(Vector3) X(Vector3F64) X(Quaternion<float>) X(Quaternion<double>) X(Pose) \
  X(FrameTransform) X(PointField) OVIX_MORE_NESTED_TYPES(X)
// clang-format on

namespace ovix::core {

template <class... Ts>
struct TypeList {
  static constexpr std::size_t size = sizeof...(Ts);
};

namespace internal {
template <class List>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<TypeList<First, Rest...>> {
  using type = TypeList<Rest...>;
};
}  // namespace internal

#define OVIX_INTERNAL_LIST_ITEM(T) , T

/// Every type that has a schema id, in the order of the list above.
using SchemaTypes =
    internal::DropFirst<TypeList<void OVIX_SCHEMA_TYPES(OVIX_INTERNAL_LIST_ITEM)>>::type;

/// Every record and enumeration that has no schema id.
using NestedTypes =
    internal::DropFirst<TypeList<void OVIX_NESTED_TYPES(OVIX_INTERNAL_LIST_ITEM)>>::type;

/// Calls `f(TypeTag<T>{})` for the type T whose schema id is `id`; returns false (and calls
/// nothing) when no type has that id.
template <class F>
bool visit_schema(SchemaId id, F&& f) {
  return [&]<class... Ts>(TypeList<Ts...>) {
    return ((schema_id_of<Ts> == id ? (f(TypeTag<Ts>{}), true) : false) || ...);
  }(SchemaTypes{});
}

/// Calls `f(TypeTag<T>{})` for every type of the list.
template <class... Ts, class F>
void for_each_type(TypeList<Ts...>, F&& f) {
  (f(TypeTag<Ts>{}), ...);
}

}  // namespace ovix::core
