// The compact codec, instantiated once for every message-schema type.
#include "core/compact/compact_impl.hpp"
#include "core/schema/types.hpp"

OVIX_SCHEMA_TYPES(OVIX_INSTANTIATE_COMPACT)
OVIX_NESTED_TYPES(OVIX_INSTANTIATE_COMPACT)
