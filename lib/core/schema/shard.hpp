#pragma once

// Spreading the instantiation of a generic codec over several translation units.
//
// A file that instantiates a codec for every schema type is compiled OVIX_SHARDS times, once
// per shard, with OVIX_SHARD set (cmake/ovix.cmake, `SHARDED` files of `ovix_library`). Each
// compilation instantiates the functions of the types whose position in the type lists falls
// to its shard, so the shards compile in parallel and none holds the whole type list.
//
//   OVIX_SHARD_INSTANCES(EmitCompact, &compact_encode<T>, &compact_decode_with_rest<T>);
//   template struct EmitCompact<Pose>;  // one line per type, from the X-macro lists
//
// The listed function addresses are kept in a table of the selected types only; the
// implicit instantiations they cause are emitted once per program by the linker.

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "core/schema/types.hpp"

#ifndef OVIX_SHARD
#define OVIX_SHARD 0
#define OVIX_SHARDS 1
#endif

namespace ovix::core::shard {

/// Position of T in `List`, or `List::size` when T is not in it.
template <class T, class... Ts>
constexpr std::size_t position_in(TypeList<Ts...>) {
  std::size_t i = 0;
  (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
  return i;
}

/// Position of T in the schema types followed by the nested types. Types in neither list
/// (documents with their own small instantiation file) all go to shard 0.
template <class T>
inline constexpr std::size_t type_position = [] {
  constexpr std::size_t in_schema = position_in<T>(SchemaTypes{});
  if constexpr (in_schema < SchemaTypes::size) return in_schema;
  constexpr std::size_t in_nested = position_in<T>(NestedTypes{});
  if constexpr (in_nested < NestedTypes::size) return SchemaTypes::size + in_nested;
  return std::size_t{0};
}();

template <class T>
inline constexpr bool in_this_shard = type_position<T> % OVIX_SHARDS == OVIX_SHARD;

namespace internal {
template <class... As, class... Bs>
constexpr TypeList<As..., Bs...> operator+(TypeList<As...>, TypeList<Bs...>) {
  return {};
}
template <class List>
struct Select;
template <class... Ts>
struct Select<TypeList<Ts...>> {
  using type = decltype((TypeList<>{} + ... +
                         std::conditional_t<in_this_shard<Ts>, TypeList<Ts>, TypeList<>>{}));
};
}  // namespace internal

/// The types of `List` that belong to this shard, in their order (for tests over every type).
template <class List>
using ThisShard = typename internal::Select<List>::type;

}  // namespace ovix::core::shard

#define OVIX_INTERNAL_SHARD_CAT2(a, b) a##b
#define OVIX_INTERNAL_SHARD_CAT(a, b) OVIX_INTERNAL_SHARD_CAT2(a, b)
/// `name` with this shard's number appended, so the shards' tests have names of their own.
#define OVIX_SHARD_NAME(name) OVIX_INTERNAL_SHARD_CAT(name, OVIX_SHARD)

/// Declares the class template `Name<T>`; explicitly instantiating `Name<T>` instantiates the
/// listed functions of T (expressions naming T) when T belongs to this shard, nothing otherwise.
#define OVIX_SHARD_INSTANCES(Name, ...)                                   \
  template <class T, bool = ::ovix::core::shard::in_this_shard<T>>        \
  struct Name {};                                                         \
  template <class T>                                                      \
  struct Name<T, true> {                                                  \
    static const decltype(std::make_tuple(__VA_ARGS__)) functions;        \
  };                                                                      \
  template <class T>                                                      \
  const decltype(std::make_tuple(__VA_ARGS__)) Name<T, true>::functions { \
    __VA_ARGS__                                                           \
  }
