#pragma once

// The recordable set: the message-schema types a recording can carry, one source of each kind
// per type. It is the client's typed instance set (every type of the schema table less the
// upgrade requests and replies, the subscription record, fault edges, soft-limit hits and the
// example output), so that a type is recordable exactly when it travels as a topic.

#include <cstdint>

#include "client/typed/instance_set.hpp"
#include "core/schema/types.hpp"

namespace ovix::recording {

/// Whether T can be recorded.
template <class T>
inline constexpr bool kRecordable = client::kInTypedInstanceSet<T>;

/// The recordable types, in the order of the type table.
using RecordableTypes = client::TypedInstanceTypes;

/// Number of recordable types.
inline constexpr std::size_t kRecordableCount = RecordableTypes::size;

/// Calls `f(TypeTag<T>{})` for the recordable type whose schema id is `id`; false (nothing
/// called) for every other id.
template <class F>
bool visit_recordable(std::uint16_t id, F&& f) {
  return client::visit_typed_instance(id, static_cast<F&&>(f));
}

}  // namespace ovix::recording
