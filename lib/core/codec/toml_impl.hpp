#pragma once

// Definitions of the TOML codec. Include only where it is instantiated.

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "core/codec/json_text_impl.hpp"
#include "core/codec/kinds.hpp"
#include "core/codec/toml.hpp"

namespace ovix::core::codec {
namespace toml_internal {

inline TomlError refuse(std::string message) { return TomlError{std::move(message), {}}; }

/// A value as refusals show it ("integer `3`", "floating point `2.0`", "map", ...).
std::string show(const toml::node& node);
/// The TOML text of a date-time value (as a string is shown).
std::string datetime_text(const toml::node& node);

// Refusals, built out of line (toml.cpp): they are the same for every type.
[[gnu::cold]] TomlError invalid_type(const toml::node& node, std::string_view expected);
[[gnu::cold]] TomlError invalid_length(std::size_t count, std::string_view expectation);
[[gnu::cold]] TomlError integer_out_of_range(std::int64_t value, std::string_view kind);
[[gnu::cold]] TomlError not_an_array_of(const toml::node& node, std::size_t length);
[[gnu::cold]] TomlError array_too_short(std::size_t count, std::size_t length);
[[gnu::cold]] TomlError not_an_enum(const toml::node& node, std::string_view type_name);
[[gnu::cold]] TomlError unknown_variant(std::string_view name,
                                        std::span<const std::string_view> names);

inline double clear_nan_sign(double d) { return std::isnan(d) ? std::fabs(d) : d; }

/// A built TOML node; null for an empty optional, which puts nothing.
using Node = std::unique_ptr<toml::node>;

/// Moves `node` into `table` under `key`, or to the end of `array`; a null node puts nothing.
/// Compiled once (toml.cpp), so the builders below are instantiated once per type.
void put(toml::table& table, std::string_view key, Node node);
void put(toml::array& array, Node node);

/// A free JSON value: objects as tables, arrays as arrays, integers as integers where they
/// fit, other numbers as floats; null has no TOML form and is left out.
TomlResult<Node> build_json(const base::json::Value& v);

/// A TOML value as a free JSON value (date-times as their text).
base::json::Value json_of(const toml::node& n);

// --- records ------------------------------------------------------------------------------
//
// A record is walked by functions compiled once (toml.cpp) over its `RecordShape` and a table
// of one small function per field; the templates below only reach a field and hand it to the
// builder or decoder of its member type.

/// Builds the node of one field of a record (`record` points to the record).
using FieldBuild = TomlResult<Node> (*)(const void* record);
/// Decodes one field of a record from `node`.
using FieldDecode = TomlResult<void> (*)(const toml::node& node, void* record);

/// What the record walks need of one record type.
struct RecordCodec {
  const RecordShape* shape;
  const FieldBuild* build;
  const FieldDecode* decode;
  const text_internal::FieldDefault* defaults;
};

/// The table of `record`'s fields, under their names.
TomlResult<Node> build_record(const RecordCodec& codec, const void* record);
/// Decodes a record from a table (keys in ascending order) or an array (fields by position).
TomlResult<void> decode_record(const RecordCodec& codec, const toml::node& node, void* record);

template <class T>
TomlResult<Node> build(const T& v);
template <class T>
TomlResult<void> decode(const toml::node& n, T& out);

template <Record T, std::size_t I>
TomlResult<Node> build_field(const void* record) {
  return build(std::get<I>(fields_of<T>).of(*static_cast<const T*>(record)));
}

template <Record T, std::size_t I>
TomlResult<void> decode_field(const toml::node& node, void* record) {
  return decode(node, std::get<I>(fields_of<T>).of(*static_cast<T*>(record)));
}

template <Record T>
inline constexpr auto field_builds = make_field_table<T, FieldBuild>([]<std::size_t I>() {
  return &build_field<T, I>;
});
template <Record T>
inline constexpr auto field_decodes = make_field_table<T, FieldDecode>([]<std::size_t I>() {
  return &decode_field<T, I>;
});

template <Record T>
inline constexpr RecordCodec record_codec{&record_shape<T>, field_builds<T>.data(),
                                          field_decodes<T>.data(),
                                          text_internal::field_defaults<T>.data()};

// --- building -----------------------------------------------------------------------------

// The concrete TOML node of `v`.
template <class T>
[[gnu::noinline]] TomlResult<Node> build(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Node(std::make_unique<toml::value<bool>>(v));
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(refuse("u64 value was too large"));
      }
    }
    return Node(std::make_unique<toml::value<std::int64_t>>(static_cast<std::int64_t>(v)));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return Node(std::make_unique<toml::value<double>>(clear_nan_sign(static_cast<double>(v))));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Node(std::make_unique<toml::value<std::string>>(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Node();
    return build(*v);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    auto a = std::make_unique<toml::array>();
    a->reserve(v.size());
    for (const auto& e : v) {
      auto r = build(e);
      if (!r) return r;
      put(*a, std::move(*r));
    }
    return Node(std::move(a));
  } else if constexpr (IsMap<T>::value) {
    auto t = std::make_unique<toml::table>();
    for (const auto& [key, value] : v) {
      auto r = build(value);
      if (!r) return r;
      put(*t, key, std::move(*r));
    }
    return Node(std::move(t));
  } else if constexpr (Record<T>) {
    return build_record(record_codec<T>, &v);
  } else if constexpr (Enum<T>) {
    return Node(std::make_unique<toml::value<std::string>>(std::string(enum_name(v))));
  } else if constexpr (kIsJsonValue<T>) {
    return build_json(v);
  } else {
    static_assert(sizeof(T) == 0, "type has no TOML form");
  }
}

// --- decoding -----------------------------------------------------------------------------

template <class I>
TomlResult<void> decode_integer(const toml::node& n, I& out) {
  const auto* v = n.as_integer();
  if (!v) return fail(invalid_type(n, number_kind_name<I>()));
  const std::int64_t i = v->get();
  bool in_range;
  if constexpr (std::is_unsigned_v<I>) {
    in_range = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<I>::max();
  } else {
    in_range = i >= std::numeric_limits<I>::min() && i <= std::numeric_limits<I>::max();
  }
  if (!in_range) return fail(integer_out_of_range(i, number_kind_name<I>()));
  out = static_cast<I>(i);
  return {};
}

template <class F>
TomlResult<void> decode_float(const toml::node& n, F& out) {
  if (const auto* f = n.as_floating_point()) {
    out = static_cast<F>(f->get());
    return {};
  }
  if (const auto* i = n.as_integer()) {
    out = static_cast<F>(i->get());
    return {};
  }
  return fail(invalid_type(n, number_kind_name<F>()));
}

inline void prepend_key(TomlError& e, std::string_view key) {
  e.path.insert(e.path.begin(), std::string(key));
}

template <class T>
[[gnu::noinline]] TomlResult<void> decode(const toml::node& n, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    const auto* b = n.as_boolean();
    if (!b) return fail(invalid_type(n, "a boolean"));
    out = b->get();
  } else if constexpr (kIsInteger<T>) {
    return decode_integer(n, out);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return decode_float(n, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = n.as_string()) {
      out = s->get();
    } else if (n.is_date() || n.is_time() || n.is_date_time()) {
      out = datetime_text(n);
    } else {
      return fail(invalid_type(n, "a string"));
    }
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value{};
    if (auto r = decode(n, value); !r) return r;
    out = std::move(value);
  } else if constexpr (IsVector<T>::value) {
    const auto* a = n.as_array();
    if (!a) return fail(invalid_type(n, "a sequence"));
    out.clear();
    reserve_bounded(out, a->size());
    for (const auto& e : *a) {
      typename T::value_type element{};
      if (auto r = decode(e, element); !r) return r;
      out.push_back(std::move(element));
    }
  } else if constexpr (IsArray<T>::value) {
    constexpr std::size_t len = std::tuple_size_v<T>;
    const auto* a = n.as_array();
    if (!a) return fail(not_an_array_of(n, len));
    for (std::size_t i = 0; i < len; ++i) {
      if (i >= a->size()) return fail(array_too_short(i, len));
      if (auto r = decode((*a)[i], out[i]); !r) return r;
    }
    if (a->size() > len) return fail(invalid_length(a->size(), "fewer elements in array"));
  } else if constexpr (IsMap<T>::value) {
    const auto* t = n.as_table();
    if (!t) return fail(invalid_type(n, "a map"));
    out.clear();
    for (const auto& [key, value] : *t) {
      typename T::mapped_type element{};
      if (auto r = decode(value, element); !r) {
        prepend_key(r.error(), key.str());
        return r;
      }
      out.insert_or_assign(std::string(key.str()), std::move(element));
    }
  } else if constexpr (Record<T>) {
    return decode_record(record_codec<T>, n, &out);
  } else if constexpr (Enum<T>) {
    const auto* s = n.as_string();
    if (!s) return fail(not_an_enum(n, type_name<T>()));
    auto value = enum_named<T>(s->get());
    if (!value) return fail(unknown_variant(s->get(), enumerator_names<T>));
    out = *value;
  } else if constexpr (kIsJsonValue<T>) {
    out = json_of(n);
  } else {
    static_assert(sizeof(T) == 0, "type has no TOML form");
  }
  return {};
}

}  // namespace toml_internal

template <class T>
TomlResult<std::unique_ptr<toml::node>> to_toml_value(const T& value) {
  return toml_internal::build(value);
}

template <class T>
TomlResult<toml::table> to_toml_table(const T& value) {
  auto r = toml_internal::build(value);
  if (!r) return fail(std::move(r.error()));
  if (toml::table* table = *r ? (*r)->as_table() : nullptr) return std::move(*table);
  return toml::table{};
}

template <class T>
TomlResult<T> from_toml_value(const toml::node& value) {
  T out{};
  if (auto r = toml_internal::decode(value, out); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace ovix::core::codec
