#pragma once

// The process's JSON Schema texts, one per schema id, for consumers that store a type's schema
// beside the data (the MCAP recorder registers them with the encoding "jsonschema").

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/schema/fields.hpp"

namespace ovix::recording {

/// What a channel registers when its schema id has no text: exactly `{"type":"object"}`.
inline constexpr std::string_view kFallbackJsonSchema = R"({"type":"object"})";

/// Log target of the registry's warning.
inline constexpr std::string_view kSchemaRegistryTarget = "ovix_recording::schema_registry";

/// The compact JSON text of `id`'s schema, or nullopt when the id has none (0, ids outside the
/// schema-id table, or a document that could not be written). The first call in the process
/// builds the registry; callers arriving meanwhile wait for it. The view stays valid until the
/// process ends. Safe from any thread.
std::optional<std::string_view> json_schema_for(core::SchemaId id);

/// `json_schema_for(id)`, or `kFallbackJsonSchema` when that has no text.
std::string_view json_schema_or_fallback(core::SchemaId id);

/// Writes one document as compact JSON text, or gives the writer's error text.
using SchemaTextWriter = std::function<Result<std::string, std::string>(const base::json::Value&)>;

/// The compact JSON text of `document`; fails only when the text cannot be allocated.
Result<std::string, std::string> write_schema_text(const base::json::Value& document);

/// Texts of `documents`, written by `write`. A document that fails is left out, with a warning
/// on `kSchemaRegistryTarget` naming the id ("0x014A") and the error; the others are kept.
std::unordered_map<core::SchemaId, std::string> build_json_schema_texts(
    const std::unordered_map<core::SchemaId, base::json::Value>& documents,
    const SchemaTextWriter& write = write_schema_text);

/// Texts of every document of the schema-id table. Only the registry's first use calls it.
std::unordered_map<core::SchemaId, std::string> build_json_schema_texts();

}  // namespace ovix::recording
