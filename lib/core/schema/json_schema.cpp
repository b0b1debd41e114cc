/*
 * Turns the shape of a type into a self-contained JSON Schema document in two phases. The first
 * walks the shape: `type_schema` writes a type's body, and `field_schema` writes simple members in
 * place but replaces records and enumerations by a "$ref" to a definition kept in the
 * `SchemaContext`. The second, `finish_schema_document`, adds the root members, moves references
 * away from their siblings and then replaces each reference by a copy of its definition. A context
 * serves one document, so definition names never carry over to the next.
 */
#include "core/schema/json_schema.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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
    "items", "additionalItems",      "contains",     "allOf", "anyOf", "oneOf", "not", "if", "then",
    "else",  "additionalProperties", "propertyNames"};
constexpr std::string_view kSchemaMaps[] = {"properties", "patternProperties"};

// An object with "$ref" and other members keeps the others and moves the reference into
// "allOf"; contents first.
void apply_reference_sibling_rule(json::Value& schema) {
  // Schemas may also be plain booleans, which have no members to rearrange.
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
  // Draft-07 ignores the members beside a "$ref". So {"$ref": R, "description": D} becomes
  // {"allOf": [{"$ref": R}], "description": D}, while an object holding the reference alone stays
  // as it is.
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

// Replaces references by copies of their definitions, depth first. `expanding` is the stack of
// definitions open on the current path: for `FrameTransforms` it grows to `FrameTransform`, then
// `Quaternion_for_float`. Because a name is popped once its copy is done, a type used by two
// sibling members is written out twice, and only true recursion is cut.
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
        // Members beside the reference fill gaps only; where both have a key, the definition's
        // value stays.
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

// Steps after the body: root members, reference-sibling rule, expansion, title prefix.
json::Value finish_schema_document(json::Value body, SchemaContext& ctx, std::string_view title) {
  if (!body.is_object()) base::crash("RootSchema should serialize");
  json::Object root = std::move(body.as_object());
  if (!root.contains("title")) root.insert("title", json::Value(title));
  root.insert("$schema", json::Value(kJsonSchemaDraft07));

  json::Value document(std::move(root));
  apply_reference_sibling_rule(document);
  // The definitions need the rule too, and before expansion: that step copies them into the
  // document and removes the references the rule looks for.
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

// Accepts the text of a boolean, null or number; other text, such as a quoted string, ends in a
// crash.
json::Value default_value(std::string_view text) {
  if (text == "true") return json::Value(true);
  if (text == "false") return json::Value(false);
  if (text == "null") return json::Value(nullptr);
  if (auto number = json::Number::parse(text)) return json::Value(*number);
  base::crash("field default is not a JSON scalar");
}

using Kind = SchemaShape::Kind;

std::string module_path(const SchemaShape& shape) {
  if (!shape.module.empty()) return std::string(shape.module);
  return "ovix_core::schemas::generated::" + snake_case(shape.type_name);
}

// Identity of a nested type within one document.
std::string type_key(const SchemaShape& shape) {
  // The module is part of the key so that two types sharing a schema name in different modules
  // stay distinct.
  return module_path(shape) + "::" + std::string(shape.schema_name);
}

const FieldNote* find_note(const SchemaShape& shape, std::string_view field) {
  for (const FieldNote& note : shape.field_notes) {
    if (note.field == field) return &note;
  }
  return nullptr;
}

// The placeholder makes `field_schema` see the name as taken, so a type that contains itself, for
// instance through a list, gets a reference there instead of endless recursion. The finished body
// then takes its place.
void register_definition(const SchemaShape& shape, SchemaContext& ctx, const std::string& name) {
  ctx.definitions.insert(name, json::Value(false));  // placeholder while the type is described
  json::Value own = type_schema(shape, ctx);
  ctx.definitions.insert(name, std::move(own));
}

// Describes the fields in declaration order and lays the notes of the record over them. A
// description or default may thus end up beside a "$ref", which the sibling rule sorts out later.
// Empty descriptions, properties and required lists are left out.
json::Value record_schema(const SchemaShape& shape, SchemaContext& ctx) {
  json::Object properties;
  std::vector<std::string> required;
  for (const FieldShape& field : shape.fields) {
    const SchemaShape& member = field.shape();
    json::Value property = field_schema(member, ctx);
    const FieldNote* note = find_note(shape, field.name);
    if (note != nullptr && property.is_object()) {
      if (!note->description.empty()) {
        property.as_object().insert("description", json::Value(note->description));
      }
      if (!note->default_json.empty()) {
        property.as_object().insert("default", default_value(note->default_json));
      }
    }
    const bool has_default = note != nullptr && !note->default_json.empty();
    // A field may be absent if it is optional or has a default. The default text "null" counts as
    // one, since only an empty text means none.
    if (!has_default && member.kind != Kind::Optional) required.emplace_back(field.name);
    properties.insert(std::string(field.name), std::move(property));
  }
  json::Object o;
  if (!shape.description.empty()) o.insert("description", json::Value(shape.description));
  if (!properties.empty()) o.insert("properties", json::Value(std::move(properties)));
  if (!required.empty()) {
    // Sorted by name, not by declaration: seq, timestamp_us, frame_id would be listed as frame_id,
    // seq, timestamp_us.
    std::sort(required.begin(), required.end());
    json::Array names(required.begin(), required.end());
    o.insert("required", json::Value(std::move(names)));
  }
  o.insert("type", json::Value("object"));
  return json::Value(std::move(o));
}

// Enumerators are plain strings; with descriptions, one alternative per enumerator.
json::Value enum_schema(const SchemaShape& shape) {
  json::Object o;
  if (!shape.description.empty()) o.insert("description", json::Value(shape.description));
  if (shape.enumerator_descriptions.empty()) {
    json::Array names;
    for (std::string_view name : shape.enumerators) names.emplace_back(name);
    o.insert("enum", json::Value(std::move(names)));
    o.insert("type", json::Value("string"));
  } else {
    json::Array alternatives;
    // Descriptions are matched to enumerators by index, so there must be at least one for each
    // enumerator.
    for (std::size_t i = 0; i < shape.enumerators.size(); ++i) {
      alternatives.push_back(
          json::Value::object({{"description", shape.enumerator_descriptions[i]},
                               {"enum", json::Value::array({shape.enumerators[i]})},
                               {"type", "string"}}));
    }
    o.insert("oneOf", json::Value(std::move(alternatives)));
  }
  return json::Value(std::move(o));
}

}  // namespace

// Gives the title of a root type. Lists nest, so a list of lists starts with "Array_of_Array_of_";
// fixed arrays and optionals have no name, as root or as list element, and crash.
std::string field_schema_name(const SchemaShape& shape) {
  switch (shape.kind) {
    case Kind::Primitive:
      return std::string(shape.primitive.schema_name);
    case Kind::List:
      return "Array_of_" + field_schema_name(shape.element());
    case Kind::Record:
    case Kind::Enum:
      return std::string(shape.schema_name);
    case Kind::Array:
    case Kind::Optional:
      break;
  }
  base::crash("field type has no schema name");
}

// Schema of a type at the place where it is used. Primitives, lists, arrays and optionals are
// written inline, recursing into their element; records and enumerations leave the switch and
// become references.
json::Value field_schema(const SchemaShape& shape, SchemaContext& ctx) {
  switch (shape.kind) {
    case Kind::Primitive: {
      const PrimitiveInfo& info = shape.primitive;
      json::Object o;
      if (!info.format.empty()) o.insert("format", json::Value(info.format));
      if (info.unsigned_minimum) o.insert("minimum", json::Value(0.0));
      o.insert("type", json::Value(info.type));
      return json::Value(std::move(o));
    }
    case Kind::List: {
      json::Object o;
      o.insert("items", field_schema(shape.element(), ctx));
      o.insert("type", json::Value("array"));
      return json::Value(std::move(o));
    }
    case Kind::Array: {
      json::Object o;
      o.insert("items", field_schema(shape.element(), ctx));
      // Equal bounds fix the length: `std::array<float, 3>` gets 3 for both.
      o.insert("maxItems", json::Value(shape.length));
      o.insert("minItems", json::Value(shape.length));
      o.insert("type", json::Value("array"));
      return json::Value(std::move(o));
    }
    case Kind::Optional: {
      json::Value inner = field_schema(shape.element(), ctx);
      // An inline type admits null through its "type": "array" becomes ["array", "null"]. A
      // reference has no "type", so it is wrapped in "anyOf" with a null alternative. An optional
      // inside an optional already lists "null" and is left unchanged.
      json::Value* type = inner.is_object() ? inner.as_object().find("type") : nullptr;
      if (type == nullptr) {
        return json::Value(json::Object{
            {"anyOf",
             json::Value::array({std::move(inner), json::Value::object({{"type", "null"}})})}});
      }
      if (type->is_string() && type->as_string() != "null") {
        *type = json::Value::array({type->as_string(), "null"});
      } else if (type->is_array()) {
        auto& names = type->as_array();
        if (std::find(names.begin(), names.end(), json::Value("null")) == names.end()) {
          names.emplace_back("null");
        }
      }
      return inner;
    }
    case Kind::Record:
    case Kind::Enum:
      break;
  }
  const std::string key = type_key(shape);
  std::string name;
  if (auto it = ctx.name_table.find(key); it != ctx.name_table.end()) {
    name = it->second;
  } else {
    const std::string base(shape.schema_name);
    name = base;
    // The first type to claim a schema name keeps it plain; a different type with the same name
    // gets the first free number from 2 up, so a second "Pose" becomes "Pose2".
    for (int counter = 2; ctx.used_names.count(name) != 0; ++counter) {
      name = base + std::to_string(counter);
    }
    ctx.used_names.insert(name);
    ctx.name_table.emplace(key, name);
  }
  if (!ctx.definitions.contains(name)) register_definition(shape, ctx, name);
  return json::Value::object({{"$ref", std::string(kDefinitionsPrefix) + name}});
}

json::Value type_schema(const SchemaShape& shape, SchemaContext& ctx) {
  switch (shape.kind) {
    case Kind::Record:
      return record_schema(shape, ctx);
    case Kind::Enum:
      return enum_schema(shape);
    default:
      return field_schema(shape, ctx);
  }
}

// The root goes through `type_schema`, not `field_schema`, so that its body and not a reference
// forms the document. The body must be built first, since that fills the definitions which the
// finishing step expands.
json::Value generate_schema_document(const SchemaShape& shape) {
  SchemaContext ctx;
  json::Value body = type_schema(shape, ctx);
  return finish_schema_document(std::move(body), ctx, field_schema_name(shape));
}

}  // namespace internal

// Each instance only describes its type as data; the documents are built by the functions
// above, so this one compilation holds the whole type list.
template <class T>
base::json::Value schema_document_for() {
  return internal::generate_schema_document<T>();
}

// The template is defined only here, so other sources can link against just the instances emitted
// for the types in this list.
#define OVIX_INTERNAL_EMIT(T) template base::json::Value schema_document_for<T>();
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

std::optional<base::json::Value> schema_document(SchemaId id) {
  // Stays empty when `visit_schema` finds no type and never calls the visitor.
  std::optional<base::json::Value> document;
  visit_schema(id,
               [&](auto tag) { document = schema_document_for<typename decltype(tag)::type>(); });
  return document;
}

std::unordered_map<SchemaId, base::json::Value> all_schema_documents() {
  std::unordered_map<SchemaId, base::json::Value> documents;
  documents.reserve(SchemaTypes::size);
  for_each_type(SchemaTypes{}, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // `emplace` would drop a second document under the same id; the duplicate check on the name
    // table in ids.cpp rules that out at compile time.
    documents.emplace(schema_id_of<T>, schema_document_for<T>());
  });
  return documents;
}

}  // namespace ovix::core
