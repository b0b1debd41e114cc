#pragma once

// Definitions of the JSON value builder and decoder. Include only where they are instantiated.

#include <charconv>
#include <limits>
#include <string>

#include "base/json/value.hpp"
#include "base/text/float.hpp"
#include "core/codec/json_value.hpp"
#include "core/codec/kinds.hpp"
#include "core/codec/json_text_impl.hpp"

namespace ovix::core::codec {
namespace value_internal {

using base::json::Array;
using base::json::Error;
using base::json::JsonResult;
using base::json::Kind;
using base::json::Object;
using base::json::Value;

// --- building -----------------------------------------------------------------------------

template <class T>
Value build(const T& v) {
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
    std::vector<base::json::Member> members;
    members.reserve(field_count<T>);
    for_each_field<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      if constexpr (kOmitsAbsentMembers<T> && IsOptional<M>::value) {
        if (!f.of(v)) return;
      }
      members.push_back(base::json::Member{std::string(f.name), build(f.of(v))});
    });
    return Value(Object::from_members(std::move(members)));
  } else if constexpr (Enum<T>) {
    return Value(std::string(enum_name(v)));
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON value form");
  }
}

// --- decoding -----------------------------------------------------------------------------

inline Error message(std::string text) { return Error{std::move(text), 0, 0}; }

std::string describe(const Value& v);

inline Error invalid_type(const Value& v, std::string_view expected) {
  return message("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

template <class T>
JsonResult<void> decode(Value&& v, T& out);

template <class I>
JsonResult<void> decode_integer(const Value& v, I& out) {
  if (!v.is_number()) return fail(invalid_type(v, number_kind_name<I>()));
  std::string_view t = v.as_number().text();
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || (t[0] == '-' && !std::is_signed_v<I>)) return fail(message("invalid number"));
  I value{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || t[0] == '+') {
    return fail(message("invalid number"));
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

Error invalid_length(std::size_t count, std::string_view expectation);
Error missing_field(std::string_view name);

template <Record T>
JsonResult<void> decode_field(Value&& v, T& out, std::size_t index) {
  using Fn = JsonResult<void> (*)(Value&&, T&);
  static constexpr auto table = make_field_table<T, Fn>([]<std::size_t I>() -> Fn {
    return [](Value&& value, T& record) {
      return decode(std::move(value), std::get<I>(fields_of<T>).of(record));
    };
  });
  return table[index](std::move(v), out);
}

template <Record T>
JsonResult<void> decode_record(Value&& v, T& out) {
  using Facts = FieldFacts<T>;
  constexpr std::size_t n = Facts::count;
  if (v.is_object()) {
    std::array<bool, n == 0 ? 1 : n> seen{};
    // Members in key order; a failing member ends the walk.
    for (auto& member : v.as_object()) {
      const std::size_t index = Facts::find(member.key);
      if (index == n) continue;
      seen[index] = true;
      if (auto e = decode_field(std::move(member.value), out, index); !e) return e;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      if (!Facts::defaults[i].empty()) {
        if (auto e = text_internal::default_field(out, i); !e) return fail(message(e.error().message));
      } else if (!Facts::optional[i]) {
        return fail(missing_field(Facts::names[i]));
      }
    }
    return {};
  }
  if (v.is_array()) {
    Array& elements = v.as_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (i < elements.size()) {
        if (auto e = decode_field(std::move(elements[i]), out, i); !e) return e;
      } else if (!Facts::defaults[i].empty()) {
        if (auto e = text_internal::default_field(out, i); !e) return fail(message(e.error().message));
      } else {
        static const std::string expectation = struct_length_expectation<T>();
        return fail(invalid_length(i, expectation));
      }
    }
    if (elements.size() > n) return fail(invalid_length(elements.size(), "fewer elements in array"));
    return {};
  }
  static const std::string expectation = "struct " + std::string(type_name<T>());
  return fail(invalid_type(v, expectation));
}

template <class T>
JsonResult<void> decode(Value&& v, T& out) {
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
    const std::string expected = "an array of length " + std::to_string(n);
    if (!v.is_array()) return fail(invalid_type(v, expected));
    Array& elements = v.as_array();
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= elements.size()) {
        return fail(message("invalid length " + std::to_string(i) + ", expected " + expected));
      }
      if (auto r = decode(std::move(elements[i]), out[i]); !r) return r;
    }
    if (elements.size() > n) {
      return fail(message("invalid length " + std::to_string(elements.size()) +
                          ", expected fewer elements in array"));
    }
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    out.clear();
    for (auto& member : v.as_object()) {
      typename T::mapped_type element{};
      if (auto r = decode(std::move(member.value), element); !r) return r;
      out.insert_or_assign(member.key, std::move(element));
    }
  } else if constexpr (Record<T>) {
    return decode_record(std::move(v), out);
  } else if constexpr (Enum<T>) {
    if (!v.is_string()) return fail(invalid_type(v, "enum " + std::string(type_name<T>())));
    for (const auto& e : enum_info<T>.enumerators) {
      if (e.name == v.as_string()) {
        out = e.value;
        return {};
      }
    }
    return fail(message("unknown variant `" + v.as_string() + "`, expected " +
                        enum_expectation<T>()));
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
