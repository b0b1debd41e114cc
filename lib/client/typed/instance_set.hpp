#pragma once

// The typed instance set: the value types that travel as a device topic or an SDK-computed
// topic, for which the per-type stream, subscription and recording routines exist. It is the
// type table less the schema types that never travel as a topic (the upgrade requests and
// replies, the subscription record, fault edges, soft-limit hits and the example output).

#include <cstdint>
#include <type_traits>

#include "core/schema/types.hpp"

namespace ovix::client {

/// Schema ids of the type table that are outside the typed instance set.
inline constexpr std::uint16_t kOutsideTypedInstanceSet[] = {0x0107, 0x0108, 0x0109, 0x0158,
                                                             0x0159, 0x0168, 0x9001};

template <class T>
inline constexpr bool kInTypedInstanceSet = [] {
  for (std::uint16_t id : kOutsideTypedInstanceSet) {
    if (core::schema_id_of<T> == id) return false;
  }
  return true;
}();

namespace detail {
template <class Kept, class... Rest>
struct KeepTypedInstances {
  using type = Kept;
};
template <class... Kept, class T, class... Rest>
struct KeepTypedInstances<core::TypeList<Kept...>, T, Rest...> {
  using type = typename KeepTypedInstances<
      std::conditional_t<kInTypedInstanceSet<T>, core::TypeList<Kept..., T>,
                         core::TypeList<Kept...>>,
      Rest...>::type;
};
template <class List>
struct TypedInstanceList;
template <class... Ts>
struct TypedInstanceList<core::TypeList<Ts...>> {
  using type = typename KeepTypedInstances<core::TypeList<>, Ts...>::type;
};
}  // namespace detail

/// The members of the typed instance set, in the order of the type table.
using TypedInstanceTypes = detail::TypedInstanceList<core::SchemaTypes>::type;

/// Calls `f(TypeTag<T>{})` for the member of the typed instance set whose schema id is `id`;
/// false (nothing called) for any other id, 0 included.
template <class F>
bool visit_typed_instance(std::uint16_t id, F&& f) {
  bool found = false;
  core::visit_schema(id, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (kInTypedInstanceSet<T>) {
      found = true;
      f(tag);
    }
  });
  return found;
}

}  // namespace ovix::client
