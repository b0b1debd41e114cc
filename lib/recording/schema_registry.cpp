/*
 * Turns the core table's schema documents into compact JSON texts once per process and answers
 * lookups by id with views into them. A lookup goes through registry(), whose first call builds
 * the map with the default writer; later ones are a plain hash find.
 */
#include "recording/schema_registry.hpp"

#include <new>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "core/schema/json_schema.hpp"

namespace ovix::recording {

Result<std::string, std::string> write_schema_text(const base::json::Value& document) {
  // Only a failed allocation becomes an error result, which lets the builder skip one document and
  // keep the rest; other exceptions pass through.
  try {
    std::string text;
    text.reserve(128);
    base::json::write(text, document, base::json::Style::Compact);
    return text;
  } catch (const std::bad_alloc&) {
    return fail(std::string("out of memory while writing the text"));
  }
}

std::unordered_map<core::SchemaId, std::string> build_json_schema_texts(
    const std::unordered_map<core::SchemaId, base::json::Value>& documents,
    const SchemaTextWriter& write) {
  std::unordered_map<core::SchemaId, std::string> texts;
  for (const auto& [id, document] : documents) {
    auto text = write(document);
    if (!text) {
      OVIX_LOG_WARN(kSchemaRegistryTarget,
                    "Failed to serialize JSON Schema to string, skipping schema_id=0x{:04X} "
                    "error={}",
                    id, text.error());
      continue;
    }
    texts.emplace(id, std::move(*text));
  }
  return texts;
}

std::unordered_map<core::SchemaId, std::string> build_json_schema_texts() {
  return build_json_schema_texts(core::all_schema_documents());
}

namespace {

// Built on first use, never changed or freed afterwards; the static's initialisation is the
// one-time build, so later lookups take no lock.
const std::unordered_map<core::SchemaId, std::string>& registry() {
  // Held by pointer, the map has no destructor to run at exit, so views used during static
  // destruction still point at live text.
  static const auto* texts =
      new std::unordered_map<core::SchemaId, std::string>(build_json_schema_texts());
  return *texts;
}

}  // namespace

std::optional<std::string_view> json_schema_for(core::SchemaId id) {
  const auto& texts = registry();
  auto it = texts.find(id);
  if (it == texts.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string_view json_schema_or_fallback(core::SchemaId id) {
  return json_schema_for(id).value_or(kFallbackJsonSchema);
}

}  // namespace ovix::recording
