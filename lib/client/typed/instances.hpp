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

// Each type's functions are kept in a small table of their own, and the tables' addresses in
// one array: no tuple as long as the type list, which the compiler builds in quadratic time.
#define OVIX_TYPED_INSTANCES(Name, List, ...)                                   \
  template <class L>                                                            \
  struct Name;                                                                  \
  template <class... Ts>                                                        \
  struct Name<::ovix::core::TypeList<Ts...>> {                                  \
    template <class T>                                                          \
    struct Of {                                                                 \
      inline static const auto functions = std::make_tuple(__VA_ARGS__);        \
    };                                                                          \
    inline static const void* const table[] = {nullptr, &Of<Ts>::functions...}; \
  };                                                                            \
  template struct Name<::ovix::core::shard::ThisShard<List>>
