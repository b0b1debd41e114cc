// The TOML codec, instantiated once for every message-schema type (one shard of the types per
// compilation; see core/schema/shard.hpp).
#include "core/codec/toml_impl.hpp"
#include "core/schema/shard.hpp"

namespace ovix::core {

OVIX_SHARD_INSTANCES(EmitToml, &codec::to_toml_value<T>, &codec::from_toml_value<T>,
                     &codec::to_toml_table<T>);

#define OVIX_INTERNAL_EMIT(T) template struct EmitToml<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
OVIX_NESTED_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
