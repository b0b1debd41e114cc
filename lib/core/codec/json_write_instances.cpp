// The declaration-order JSON writer, instantiated once for every message-schema type (one
// shard of the types per compilation; see core/schema/shard.hpp).
#include "core/codec/json_write_impl.hpp"
#include "core/schema/shard.hpp"

namespace ovix::core {

OVIX_SHARD_INSTANCES(EmitJsonWrite, &codec::write_json<T>, &codec::to_json_text<T>);

#define OVIX_INTERNAL_EMIT(T) template struct EmitJsonWrite<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
OVIX_NESTED_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
