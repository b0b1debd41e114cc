#pragma once

// JSON-Schema (draft-07) documents of the message-schema types: self-contained (every nested
// type written out in full where it is used, no "definitions", no "$ref"), members of every
// object in ascending byte order of their names, titled "ovix." plus the schema name.

#include <optional>
#include <unordered_map>

#include "base/json/value.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core {

/// The draft-07 meta-schema URI written as "$schema".
inline constexpr std::string_view kJsonSchemaDraft07 = "http://json-schema.org/draft-07/schema#";

/// The document of T; instantiated for every type of `SchemaTypes`.
template <class T>
base::json::Value schema_document_for();

/// The document of the type with schema id `id`, generated afresh; nullopt for 0 and for ids
/// that name no type.
std::optional<base::json::Value> schema_document(SchemaId id);

/// Every document, keyed by schema id (145 entries; none under 0).
std::unordered_map<SchemaId, base::json::Value> all_schema_documents();

}  // namespace ovix::core
