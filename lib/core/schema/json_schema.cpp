#include "core/schema/json_schema.hpp"

#include <utility>

#include "base/crash.hpp"
#include "core/schema/json_schema_impl.hpp"
#include "core/schema/types.hpp"

namespace ovix::core {
namespace internal {
namespace {

constexpr std::string_view kTitlePrefix = "ovix.";

// Subschemas visited by the reference-sibling rule: single schemas (or arrays of them) and
// maps of schemas.
constexpr std::string_view kSchemaMembers[] = {
    "items", "additionalItems", "contains", "allOf", "anyOf", "oneOf", "not",
    "if",    "then",            "else",     "additionalProperties", "propertyNames"};
constexpr std::string_view kSchemaMaps[] = {"properties", "patternProperties"};

// An object with "$ref" and other members keeps the others and moves the reference into
// "allOf"; contents first.
void apply_reference_sibling_rule(json::Value& schema) {
  if (!schema.is_object()) return;
  json::Object& o = schema.as_object();
  for (std::string_view key : kSchemaMembers) {
    json::Value* member = o.find(key);
    if (member == nullptr) continue;
    if (member->is_array()) {
      for (json::Value& element : member->as_array()) apply_reference_sibling_rule(element);
    } else {
      apply_reference_sibling_rule(*member);
    }
  }
  for (std::string_view key : kSchemaMaps) {
    json::Value* map = o.find(key);
    if (map == nullptr || !map->is_object()) continue;
    for (json::Member& entry : map->as_object()) apply_reference_sibling_rule(entry.value);
  }
  json::Value* ref = o.find("$ref");
  if (ref == nullptr || o.size() == 1) return;
  json::Value reference = json::Value::object({{"$ref", std::move(*ref)}});
  o.erase("$ref");
  json::Value* all_of = o.find("allOf");
  if (all_of != nullptr && all_of->is_array()) {
    all_of->as_array().push_back(std::move(reference));
  } else {
    o.insert("allOf", json::Value(json::Array{std::move(reference)}));
  }
}

void expand_references(json::Value& v, const json::Object& definitions,
                       std::vector<std::string>& expanding) {
  if (v.is_array()) {
    for (json::Value& element : v.as_array()) expand_references(element, definitions, expanding);
    return;
  }
  if (!v.is_object()) return;
  json::Object& o = v.as_object();
  if (const json::Value* ref = o.find("$ref");
      ref != nullptr && ref->is_string() && ref->as_string().starts_with(kDefinitionsPrefix)) {
    const std::string name = ref->as_string().substr(kDefinitionsPrefix.size());
    if (std::find(expanding.begin(), expanding.end(), name) != expanding.end()) {
      o.erase("$ref");  // a reference back into a definition being expanded ends here
      return;
    }
    if (const json::Value* definition = definitions.find(name)) {
      expanding.push_back(name);
      json::Value copy = *definition;
      expand_references(copy, definitions, expanding);
      if (copy.is_object()) {
        for (const json::Member& member : o) {
          if (member.key != "$ref" && !copy.as_object().contains(member.key)) {
            copy.as_object().insert(member.key, member.value);
          }
        }
      }
      expanding.pop_back();
      v = std::move(copy);
      return;
    }
  }
  for (json::Member& member : o) expand_references(member.value, definitions, expanding);
}

}  // namespace

json::Value default_value(std::string_view text) {
  if (text == "true") return json::Value(true);
  if (text == "false") return json::Value(false);
  if (text == "null") return json::Value(nullptr);
  if (auto number = json::Number::parse(text)) return json::Value(*number);
  base::crash("field default is not a JSON scalar");
}

json::Value finish_schema_document(json::Value body, SchemaContext& ctx, std::string_view title) {
  if (!body.is_object()) base::crash("RootSchema should serialize");
  json::Object root = std::move(body.as_object());
  if (!root.contains("title")) root.insert("title", json::Value(title));
  root.insert("$schema", json::Value(kJsonSchemaDraft07));

  json::Value document(std::move(root));
  apply_reference_sibling_rule(document);
  for (json::Member& definition : ctx.definitions) apply_reference_sibling_rule(definition.value);

  std::vector<std::string> expanding;
  expand_references(document, ctx.definitions, expanding);

  json::Value* doc_title = document.as_object().find("title");
  if (doc_title != nullptr && doc_title->is_string() &&
      !doc_title->as_string().starts_with(kTitlePrefix)) {
    *doc_title = json::Value(std::string(kTitlePrefix) + doc_title->as_string());
  }
  return document;
}

}  // namespace internal

std::optional<base::json::Value> schema_document(SchemaId id) {
  std::optional<base::json::Value> document;
  visit_schema(id, [&](auto tag) { document = schema_document_for<typename decltype(tag)::type>(); });
  return document;
}

std::unordered_map<SchemaId, base::json::Value> all_schema_documents() {
  std::unordered_map<SchemaId, base::json::Value> documents;
  documents.reserve(SchemaTypes::size);
  for_each_type(SchemaTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    documents.emplace(schema_id_of<T>, schema_document_for<T>());
  });
  return documents;
}

}  // namespace ovix::core
