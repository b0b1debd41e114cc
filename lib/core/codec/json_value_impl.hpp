#pragma once

// Definitions of the JSON value builder and decoder. Include only where they are instantiated.

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>
#include <string>

#include "base/json/value.hpp"
#include "base/text/ascii.hpp"
#include "base/text/float.hpp"
#include "core/codec/json_text_impl.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/kinds.hpp"

namespace ovix::core::codec {
namespace value_internal {

using base::json::Array;
using base::json::Error;
using base::json::JsonResult;
using base::json::Kind;
using base::json::Object;
using base::json::Value;

// --- records ------------------------------------------------------------------------------
//
// A record is walked by functions compiled once (json_value.cpp) over its `RecordShape` and a
// table of one small function per field; the templates below only reach a field and hand it
// to the builder or decoder of its member type.

/// Builds the value of one field of a record (`record` points to the record) into `out`;
/// false when the field is left out (an empty optional of a record that omits them).
using FieldBuild = bool (*)(const void* record, Value& out);
/// Decodes one field of a record from `value`.
using FieldDecode = JsonResult<void> (*)(Value&& value, void* record);

/// What the record walks need of one record type.
struct RecordCodec {
  const RecordShape* shape;
  const FieldBuild* build;
  const FieldDecode* decode;
  const text_internal::FieldDefault* defaults;
};

/// The object of `record`'s fields, under their names.
Value build_record(const RecordCodec& codec, const void* record);
/// Decodes a record from an object (members in key order) or an array (fields by position).
JsonResult<void> decode_record(const RecordCodec& codec, Value&& value, void* record);

template <class T>
Value build(const T& v);
template <class T>
JsonResult<void> decode(Value&& v, T& out);

template <Record T, std::size_t I>
bool build_field(const void* record, Value& out) {
  const auto& member = std::get<I>(fields_of<T>).of(*static_cast<const T*>(record));
  if constexpr (kOmitsAbsentMembers<T> &&
                IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
    if (!member) return false;
  }
  out = build(member);
  return true;
}

template <Record T, std::size_t I>
JsonResult<void> decode_field(Value&& value, void* record) {
  return decode(std::move(value), std::get<I>(fields_of<T>).of(*static_cast<T*>(record)));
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

template <class T>
[[gnu::noinline]] Value build(const T& v) {
  if constexpr (std::is_same_v<T, bool> || kIsInteger<T> || std::is_same_v<T, float> ||
                std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (kIsJsonValue<T>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? build(*v) : Value();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(build(e));
    return Value(std::move(a));
  } else if constexpr (IsMap<T>::value) {
    Object o;
    for (const auto& [k, e] : v) o.insert(k, build(e));  // std::map order: ascending bytes
    return Value(std::move(o));
  } else if constexpr (Record<T>) {
    return build_record(record_codec<T>, &v);
  } else if constexpr (Enum<T>) {
    return Value(std::string(enum_name(v)));
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON value form");
  }
}

// --- decoding -----------------------------------------------------------------------------

inline Error message(std::string text) { return Error{std::move(text), 0, 0}; }

// Errors, built out of line (json_value.cpp): they are the same for every type.
[[gnu::cold]] Error invalid_type(const Value& v, std::string_view expected);
[[gnu::cold]] Error invalid_number();
/// "invalid number: <text> is out of range for <type> (<min>..=<max>)".
[[gnu::cold]] Error integer_out_of_range(std::string_view text, std::string_view type,
                                         std::int64_t min, std::uint64_t max);
[[gnu::cold]] Error invalid_length(std::size_t count, std::string_view expectation);
[[gnu::cold]] Error not_an_array_of(const Value& v, std::size_t length);
[[gnu::cold]] Error array_too_short(std::size_t count, std::size_t length);
[[gnu::cold]] Error not_an_enum(const Value& v, std::string_view type_name);
[[gnu::cold]] Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

std::string describe(const Value& v);

template <class I>
JsonResult<void> decode_integer(const Value& v, I& out) {
  if (!v.is_number()) return fail(invalid_type(v, number_kind_name<I>()));
  std::string_view t = v.as_number().text();
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // An integer the type cannot hold names the type's range; any other text is no integer.
  const auto out_of_range = [&] {
    return integer_out_of_range(t, number_kind_name<I>(),
                                static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                                static_cast<std::uint64_t>(std::numeric_limits<I>::max()));
  };
  if (t.empty()) return fail(invalid_number());
  if (t[0] == '-' && !std::is_signed_v<I>) {
    // -0 is no value outside the range but a sign the type has not.
    const std::string_view digits = t.substr(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), base::is_ascii_digit) &&
        digits.find_first_not_of('0') != std::string_view::npos) {
      return fail(out_of_range());
    }
    return fail(invalid_number());
  }
  I value{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  if (r.ec == std::errc::result_out_of_range && r.ptr == t.data() + t.size() && t[0] != '+') {
    return fail(out_of_range());
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t[0] == '+') {
    return fail(invalid_number());
  }
  out = value;
  return {};
}

template <class F>
JsonResult<void> decode_float(const Value& v, F& out) {
  if (!v.is_number()) return fail(invalid_type(v, number_kind_name<F>()));
  // Beyond the width's range the result is an infinity of the number's sign.
  base::text::parse_decimal(v.as_number().text(), out);
  return {};
}

template <class T>
[[gnu::noinline]] JsonResult<void> decode(Value&& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
    out = v.as_bool();
  } else if constexpr (kIsInteger<T>) {
    return decode_integer(v, out);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return decode_float(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = std::move(v.as_string());
  } else if constexpr (kIsJsonValue<T>) {
    out = std::move(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto e = decode(std::move(v), value); !e) return e;
    out = std::move(value);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    Array& elements = v.as_array();
    out.clear();
    reserve_bounded(out, elements.size());
    for (Value& e : elements) {
      typename T::value_type element{};
      if (auto r = decode(std::move(e), element); !r) return r;
      out.push_back(std::move(element));
    }
  } else if constexpr (IsArray<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    if (!v.is_array()) return fail(not_an_array_of(v, n));
    Array& elements = v.as_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= elements.size()) return fail(array_too_short(i, n));
      if (auto r = decode(std::move(elements[i]), out[i]); !r) return r;
    }
    if (elements.size() > n)
      return fail(invalid_length(elements.size(), "fewer elements in array"));
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    out.clear();
    for (auto& member : v.as_object()) {
      typename T::mapped_type element{};
      if (auto r = decode(std::move(member.value), element); !r) return r;
      out.insert_or_assign(member.key, std::move(element));
    }
  } else if constexpr (Record<T>) {
    return decode_record(record_codec<T>, std::move(v), &out);
  } else if constexpr (Enum<T>) {
    if (!v.is_string()) return fail(not_an_enum(v, type_name<T>()));
    auto value = enum_named<T>(v.as_string());
    if (!value) return fail(unknown_variant(v.as_string(), enumerator_names<T>));
    out = *value;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON value form");
  }
  return {};
}

}  // namespace value_internal

template <class T>
base::json::Value to_json_value(const T& value) {
  return value_internal::build(value);
}

template <class T>
base::json::JsonResult<T> from_json_value(base::json::Value value) {
  T out{};
  if (auto e = value_internal::decode(std::move(value), out); !e) return fail(std::move(e.error()));
  return out;
}

}  // namespace ovix::core::codec
