#pragma once

// Generation of JSON-Schema documents, one template over the field lists. Include only where
// documents are instantiated (json_schema.cpp).
//
// While a document is built, each nested type (record, enumeration, quaternion instance) is
// described once under "definitions" and referred to by "$ref"; `finish_schema_document`
// then applies the reference-sibling rule and replaces every reference by a full copy.

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json/value.hpp"
#include "core/schema/fields.hpp"
#include "core/schema/json_schema.hpp"

namespace ovix::core::internal {

namespace json = base::json;

inline constexpr std::string_view kDefinitionsPrefix = "#/definitions/";

/// State of the generation of one document.
struct SchemaContext {
  json::Object definitions;                           // definition name -> own schema
  std::map<std::string, std::string> name_table;      // type key -> definition name
  std::set<std::string, std::less<>> used_names;
};

template <class T>
struct IsStdVector : std::false_type {};
template <class T, class A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

/// Format, whether "minimum" 0.0 applies, and schema name of a primitive.
struct PrimitiveInfo {
  std::string_view format;  // empty: none
  bool unsigned_minimum;
  std::string_view type;
  std::string_view schema_name;
};

template <class T>
constexpr std::optional<PrimitiveInfo> primitive_info() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return PrimitiveInfo{"uint8", true, "integer", "uint8"};
  else if constexpr (std::is_same_v<T, std::uint16_t>) return PrimitiveInfo{"uint16", true, "integer", "uint16"};
  else if constexpr (std::is_same_v<T, std::uint32_t>) return PrimitiveInfo{"uint32", true, "integer", "uint32"};
  else if constexpr (std::is_same_v<T, std::uint64_t>) return PrimitiveInfo{"uint64", true, "integer", "uint64"};
  else if constexpr (std::is_same_v<T, std::int8_t>) return PrimitiveInfo{"int8", false, "integer", "int8"};
  else if constexpr (std::is_same_v<T, std::int16_t>) return PrimitiveInfo{"int16", false, "integer", "int16"};
  else if constexpr (std::is_same_v<T, std::int32_t>) return PrimitiveInfo{"int32", false, "integer", "int32"};
  else if constexpr (std::is_same_v<T, std::int64_t>) return PrimitiveInfo{"int64", false, "integer", "int64"};
  else if constexpr (std::is_same_v<T, float>) return PrimitiveInfo{"float", false, "number", "float"};
  else if constexpr (std::is_same_v<T, double>) return PrimitiveInfo{"double", false, "number", "double"};
  else if constexpr (std::is_same_v<T, bool>) return PrimitiveInfo{"", false, "boolean", "Boolean"};
  else if constexpr (std::is_same_v<T, std::string>) return PrimitiveInfo{"", false, "string", "String"};
  else return std::nullopt;
}

/// Schema name of any field type: "uint8", "Array_of_double", "FrameHeader".
template <class T>
std::string field_schema_name() {
  if constexpr (primitive_info<T>().has_value()) {
    return std::string(primitive_info<T>()->schema_name);
  } else if constexpr (IsStdVector<T>::value) {
    return "Array_of_" + field_schema_name<typename T::value_type>();
  } else if constexpr (Described<T>) {
    return std::string(schema_name<T>());
  } else {
    static_assert(sizeof(T) == 0, "field type has no schema name");
  }
}

/// Identity of a nested type within one document.
template <Described T>
std::string type_key() {
  return module_path<T>() + "::" + std::string(schema_name<T>());
}

json::Value default_value(std::string_view json_text);

template <class T>
json::Value field_schema(SchemaContext& ctx);

template <class T>
json::Value type_schema(SchemaContext& ctx);

template <Described T>
void register_definition(SchemaContext& ctx, const std::string& name) {
  ctx.definitions.insert(name, json::Value(false));  // placeholder while T is described
  json::Value own = type_schema<T>(ctx);
  ctx.definitions.insert(name, std::move(own));
}

template <class T>
json::Value field_schema(SchemaContext& ctx) {
  if constexpr (primitive_info<T>().has_value()) {
    constexpr PrimitiveInfo info = *primitive_info<T>();
    json::Object o;
    if (!info.format.empty()) o.insert("format", json::Value(info.format));
    if (info.unsigned_minimum) o.insert("minimum", json::Value(0.0));
    o.insert("type", json::Value(info.type));
    return json::Value(std::move(o));
  } else if constexpr (IsStdVector<T>::value) {
    json::Object o;
    o.insert("items", field_schema<typename T::value_type>(ctx));
    o.insert("type", json::Value("array"));
    return json::Value(std::move(o));
  } else if constexpr (IsStdArray<T>::value) {
    constexpr std::uint64_t n = std::tuple_size_v<T>;
    json::Object o;
    o.insert("items", field_schema<typename T::value_type>(ctx));
    o.insert("maxItems", json::Value(n));
    o.insert("minItems", json::Value(n));
    o.insert("type", json::Value("array"));
    return json::Value(std::move(o));
  } else if constexpr (IsStdOptional<T>::value) {
    json::Value inner = field_schema<typename T::value_type>(ctx);
    json::Value* type = inner.is_object() ? inner.as_object().find("type") : nullptr;
    if (type == nullptr) {
      return json::Value(json::Object{
          {"anyOf", json::Value::array({std::move(inner), json::Value::object({{"type", "null"}})})}});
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
  } else if constexpr (Described<T>) {
    const std::string key = type_key<T>();
    std::string name;
    if (auto it = ctx.name_table.find(key); it != ctx.name_table.end()) {
      name = it->second;
    } else {
      const std::string base(schema_name<T>());
      name = base;
      for (int counter = 2; ctx.used_names.count(name) != 0; ++counter) {
        name = base + std::to_string(counter);
      }
      ctx.used_names.insert(name);
      ctx.name_table.emplace(key, name);
    }
    if (!ctx.definitions.contains(name)) register_definition<T>(ctx, name);
    return json::Value::object({{"$ref", std::string(kDefinitionsPrefix) + name}});
  } else {
    static_assert(sizeof(T) == 0, "field type has no JSON schema");
  }
}

template <class T>
json::Value type_schema(SchemaContext& ctx) {
  if constexpr (Record<T>) {
    json::Object properties;
    std::vector<std::string> required;
    for_each_field<T>([&](const auto& f) {
      using Member = typename std::remove_cvref_t<decltype(f)>::member_type;
      json::Value property = field_schema<Member>(ctx);
      const FieldNote* note = field_note<T>(f.name);
      if (note != nullptr && property.is_object()) {
        if (!note->description.empty()) {
          property.as_object().insert("description", json::Value(note->description));
        }
        if (!note->default_json.empty()) {
          property.as_object().insert("default", default_value(note->default_json));
        }
      }
      const bool has_default = note != nullptr && !note->default_json.empty();
      if (!has_default && !IsStdOptional<Member>::value) required.emplace_back(f.name);
      properties.insert(std::string(f.name), std::move(property));
    });
    json::Object o;
    if constexpr (!TypeTraits<T>::description.empty()) {
      o.insert("description", json::Value(TypeTraits<T>::description));
    }
    if (!properties.empty()) o.insert("properties", json::Value(std::move(properties)));
    if (!required.empty()) {
      std::sort(required.begin(), required.end());
      json::Array names(required.begin(), required.end());
      o.insert("required", json::Value(std::move(names)));
    }
    o.insert("type", json::Value("object"));
    return json::Value(std::move(o));
  } else if constexpr (Enum<T>) {
    // Enumerators are plain strings; with descriptions, one alternative per enumerator.
    constexpr auto descriptions = TypeTraits<T>::enumerator_descriptions;
    json::Object o;
    if constexpr (!TypeTraits<T>::description.empty()) {
      o.insert("description", json::Value(TypeTraits<T>::description));
    }
    const auto& list = enum_info<T>.enumerators;
    if constexpr (descriptions.empty()) {
      json::Array names;
      for (const auto& e : list) names.emplace_back(e.name);
      o.insert("enum", json::Value(std::move(names)));
      o.insert("type", json::Value("string"));
    } else {
      static_assert(descriptions.size() == enum_info<T>.enumerators.size());
      json::Array alternatives;
      for (std::size_t i = 0; i < list.size(); ++i) {
        alternatives.push_back(json::Value::object({{"description", descriptions[i]},
                                                    {"enum", json::Value::array({list[i].name})},
                                                    {"type", "string"}}));
      }
      o.insert("oneOf", json::Value(std::move(alternatives)));
    }
    return json::Value(std::move(o));
  } else {
    return field_schema<T>(ctx);
  }
}

/// Steps after the body: root members, reference-sibling rule, expansion, title prefix.
json::Value finish_schema_document(json::Value body, SchemaContext& ctx, std::string_view title);

template <class T>
json::Value generate_schema_document() {
  SchemaContext ctx;
  json::Value body = type_schema<T>(ctx);
  return finish_schema_document(std::move(body), ctx, field_schema_name<T>());
}

}  // namespace ovix::core::internal
