// The field-list codecs - compact, JSON text reader and writer, JSON value builder and decoder,
// TOML - instantiated once for every message-schema type (one shard of the types per
// compilation; see core/schema/shard.hpp). They share one compilation: they share its headers
// (above all the type lists) and the per-record tables, which each compilation would otherwise
// parse and build again. The readers and writers over a caller's own JSON reader or writer
// (`read_json_text`, `write_json`) are not among them: only the documents use those, and have
// their own instantiation file; the text forms here walk the same fields inside their own.
#include "core/codec/json_text_impl.hpp"
#include "core/codec/json_value_impl.hpp"
#include "core/codec/json_write_impl.hpp"
#include "core/codec/toml_impl.hpp"
#include "core/compact/compact_impl.hpp"
#include "core/schema/shard.hpp"

namespace ovix::core {

OVIX_SHARD_INSTANCES(EmitCodecs, &compact_encode<T>, &compact_append<T>,
                     &compact_decode_with_rest<T>, &compact_decode_into<T>,
                     &codec::from_json_text<T>, &codec::to_json_value<T>,
                     &codec::from_json_value<T>, &codec::write_json_key_order<T>,
                     &codec::to_json_text<T>, &codec::to_toml_value<T>, &codec::from_toml_value<T>,
                     &codec::to_toml_table<T>);

#define OVIX_INTERNAL_EMIT(T) template struct EmitCodecs<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
OVIX_NESTED_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
