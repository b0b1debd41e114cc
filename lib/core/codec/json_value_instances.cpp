// The JSON value builder and decoder, instantiated once for every message-schema type (one
// shard of the types per compilation; see core/schema/shard.hpp).
#include "core/codec/json_value_impl.hpp"
#include "core/schema/shard.hpp"

namespace ovix::core {

OVIX_SHARD_INSTANCES(EmitJsonValue, &codec::to_json_value<T>, &codec::from_json_value<T>);

#define OVIX_INTERNAL_EMIT(T) template struct EmitJsonValue<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
OVIX_NESTED_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
