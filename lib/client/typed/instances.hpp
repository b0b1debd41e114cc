#pragma once

// Instantiating the typed client routines for a whole type list.
//
//   OVIX_TYPED_INSTANCES(EmitCodec, core::SchemaTypes, &decode_stream_payload<T>, ...);
//
// keeps the listed function addresses (expressions naming T) of every type of the list in one
// table, so each routine is compiled once, here, and linked by every caller that includes only
// its declaration. A file built as SHARDED (cmake/ovix.cmake) is compiled once per shard, and
// each compilation takes only its own share of the list (core/schema/shard.hpp).

#include <tuple>

#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"

#define OVIX_TYPED_INSTANCES(Name, List, ...)                              \
  template <class L>                                                       \
  struct Name;                                                             \
  template <class... Ts>                                                   \
  struct Name<::ovix::core::TypeList<Ts...>> {                             \
    template <class T>                                                     \
    static auto functions() {                                              \
      return std::make_tuple(__VA_ARGS__);                                 \
    }                                                                      \
    inline static const std::tuple<decltype(functions<Ts>())...> table{   \
        functions<Ts>()...};                                               \
  };                                                                       \
  template struct Name<::ovix::core::shard::ThisShard<List>>
