// The JSON-Schema document of every message-schema type (one shard of the types per
// compilation; see core/schema/shard.hpp).
#include "core/schema/json_schema.hpp"
#include "core/schema/json_schema_impl.hpp"
#include "core/schema/shard.hpp"

namespace ovix::core {

template <class T>
base::json::Value schema_document_for() {
  return internal::generate_schema_document<T>();
}

OVIX_SHARD_INSTANCES(EmitSchemaDocument, &schema_document_for<T>);

#define OVIX_INTERNAL_EMIT(T) template struct EmitSchemaDocument<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
