// The compact codec, instantiated once for every message-schema type (one shard of the types
// per compilation; see core/schema/shard.hpp).
#include "core/compact/compact_impl.hpp"
#include "core/schema/shard.hpp"

namespace ovix::core {

OVIX_SHARD_INSTANCES(EmitCompact, &compact_encode<T>, &compact_append<T>,
                     &compact_decode_with_rest<T>);

#define OVIX_INTERNAL_EMIT(T) template struct EmitCompact<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
OVIX_NESTED_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
