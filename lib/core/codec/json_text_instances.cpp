// The JSON text decoder, instantiated once for every message-schema type (one shard of the
// types per compilation; see core/schema/shard.hpp).
#include "core/codec/json_text_impl.hpp"
#include "core/schema/shard.hpp"

namespace ovix::core {

OVIX_SHARD_INSTANCES(EmitJsonText, &codec::from_json_text<T>, &codec::read_json_text<T>);

#define OVIX_INTERNAL_EMIT(T) template struct EmitJsonText<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
OVIX_NESTED_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
