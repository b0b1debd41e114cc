#pragma once

// Definitions of the JSON text decoder. Include only where it is instantiated.

#include <bitset>
#include <limits>
#include <string>

#include "base/json/reader.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/kinds.hpp"

namespace ovix::core::codec {
namespace text_internal {

using base::json::Error;
using base::json::JsonResult;
using base::json::Reader;

template <class T>
JsonResult<void> read(Reader& r, T& out);

inline JsonResult<void> eof_check(Reader& r) {
  if (r.peek() < 0) return fail(r.error_next("EOF while parsing a value"));
  return {};
}

// Parses a field default given as JSON text into the member.
template <class M>
JsonResult<void> read_default(std::string_view json, M& out) {
  Reader r(json);
  return read(r, out);
}

// Error builders kept out of line: they are the same for every record.
Error invalid_length(const Reader& r, std::size_t index, std::string_view expectation);
Error missing_field(const Reader& r, std::string_view name);
Error duplicate_field(const Reader& r, std::string_view name);
Error invalid_struct(Reader& r, std::string_view type);

template <Record T>
JsonResult<void> read_field(Reader& r, T& out, std::size_t index) {
  using Fn = JsonResult<void> (*)(Reader&, T&);
  static constexpr auto table = make_field_table<T, Fn>([]<std::size_t I>() -> Fn {
    return [](Reader& reader, T& value) { return read(reader, std::get<I>(fields_of<T>).of(value)); };
  });
  return table[index](r, out);
}

/// Gives field `index` of `out` its default. Only fields that have a default are asked for, so
/// only they have an entry: the text reader is not compiled for the other fields' types where
/// another codec needs the defaults.
template <Record T>
JsonResult<void> default_field(T& out, std::size_t index) {
  using Fn = JsonResult<void> (*)(T&);
  static constexpr auto table = make_field_table<T, Fn>([]<std::size_t I>() -> Fn {
    if constexpr (FieldFacts<T>::defaults[I].empty()) {
      return nullptr;
    } else {
      return [](T& value) {
        return read_default(FieldFacts<T>::defaults[I], std::get<I>(fields_of<T>).of(value));
      };
    }
  });
  return table[index](out);
}

template <Record T>
JsonResult<void> read_record(Reader& r, T& out) {
  using Facts = FieldFacts<T>;
  constexpr std::size_t n = Facts::count;
  const int c = r.peek();
  if (c < 0) return fail(r.error_next("EOF while parsing a value"));
  if (c == '[') {
    if (auto e = r.enter(); !e) return e;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        r.close_array();
        // The array ended: defaulted fields take their defaults, any other fails.
        for (; i < n; ++i) {
          if (Facts::defaults[i].empty()) {
            static const std::string expectation = struct_length_expectation<T>();
            return fail(invalid_length(r, i, expectation));
          }
          if (auto e = default_field(out, i); !e) return e;
        }
        r.leave();
        return {};
      }
      if (auto e = read_field(r, out, i); !e) return e;
    }
    r.leave();
    return r.end_exact_array();
  }
  if (c == '{') {
    if (auto e = r.enter(); !e) return e;
    std::array<bool, n == 0 ? 1 : n> seen{};
    bool first = true;
    std::string key;
    while (true) {
      auto more = r.next_key(first, key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      const std::size_t index = Facts::find(key);
      if (index < n && seen[index]) return fail(duplicate_field(r, Facts::names[index]));
      if (auto e = r.colon(); !e) return e;
      if (index == n) {
        if (auto e = r.skip_value(); !e) return e;
        continue;
      }
      seen[index] = true;
      if (auto e = read_field(r, out, index); !e) return e;
    }
    r.leave();
    r.close_object();
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      if (!Facts::defaults[i].empty()) {
        if (auto e = default_field(out, i); !e) return e;
      } else if (!Facts::optional[i]) {
        return fail(missing_field(r, Facts::names[i]));
      }
    }
    return {};
  }
  static const std::string struct_name = std::string(type_name<T>());
  return fail(invalid_struct(r, struct_name));
}

template <Enum E>
JsonResult<void> read_enum(Reader& r, E& out) {
  const int c = r.peek();
  if (c < 0) return fail(r.error_next("EOF while parsing a value"));
  auto by_name = [&](const std::string& name) -> JsonResult<void> {
    for (const auto& e : enum_info<E>.enumerators) {
      if (e.name == name) {
        out = e.value;
        return {};
      }
    }
    return fail(r.error_here("unknown variant `" + name + "`, expected " + enum_expectation<E>()));
  };
  std::string name;
  if (c == '"') {
    if (auto e = r.read_string(name); !e) return e;
    return by_name(name);
  }
  if (c == '{') {
    // {"Variant": null}: a unit variant written as an externally tagged object.
    if (auto e = r.enter(); !e) return e;
    bool first = true;
    auto more = r.next_key(first, name);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return fail(r.error_next("expected value"));
    if (auto e = by_name(name); !e) return e;
    if (auto e = r.colon(); !e) return e;
    auto null = r.read_null();
    if (!null) return fail(std::move(null.error()));
    if (!*null) return fail(r.invalid_type("unit"));
    r.leave();
    const int end = r.peek();
    if (end == '}') {
      r.close_object();
      return {};
    }
    if (end < 0) return fail(r.error_here("EOF while parsing an object"));
    return fail(r.error_next("expected value"));
  }
  return fail(r.error_next("expected value"));
}

template <class E>
JsonResult<void> read_sequence(Reader& r, std::vector<E>& out) {
  const int c = r.peek();
  if (c < 0) return fail(r.error_next("EOF while parsing a value"));
  if (c != '[') return fail(r.invalid_type("a sequence"));
  if (auto e = r.enter(); !e) return e;
  out.clear();
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    E element{};
    if (auto e = read(r, element); !e) return e;
    out.push_back(std::move(element));
  }
  r.leave();
  r.close_array();
  return {};
}

template <class E, std::size_t N>
JsonResult<void> read_fixed(Reader& r, std::array<E, N>& out) {
  const std::string expected = "an array of length " + std::to_string(N);
  const int c = r.peek();
  if (c < 0) return fail(r.error_next("EOF while parsing a value"));
  if (c != '[') return fail(r.invalid_type(expected));
  if (auto e = r.enter(); !e) return e;
  bool first = true;
  for (std::size_t i = 0; i < N; ++i) {
    auto more = r.next_element(first);
    if (!more) return fail(std::move(more.error()));
    if (!*more) {
      r.close_array();
      return fail(r.error_here("invalid length " + std::to_string(i) + ", expected " + expected));
    }
    if (auto e = read(r, out[i]); !e) return e;
  }
  r.leave();
  return r.end_exact_array();
}

template <class V>
JsonResult<void> read_map(Reader& r, std::map<std::string, V>& out) {
  const int c = r.peek();
  if (c < 0) return fail(r.error_next("EOF while parsing a value"));
  if (c != '{') return fail(r.invalid_type("a map"));
  if (auto e = r.enter(); !e) return e;
  out.clear();
  bool first = true;
  std::string key;
  while (true) {
    auto more = r.next_key(first, key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    if (auto e = r.colon(); !e) return e;
    V value{};
    if (auto e = read(r, value); !e) return e;
    out.insert_or_assign(key, std::move(value));
  }
  r.leave();
  r.close_object();
  return {};
}

template <class T>
JsonResult<void> read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    auto v = r.read_bool();
    if (!v) return fail(std::move(v.error()));
    out = *v;
  } else if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    auto v = r.read_unsigned(std::numeric_limits<T>::max(), number_kind_name<T>());
    if (!v) return fail(std::move(v.error()));
    out = static_cast<T>(*v);
  } else if constexpr (kIsInteger<T>) {
    auto v = r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           number_kind_name<T>());
    if (!v) return fail(std::move(v.error()));
    out = static_cast<T>(*v);
  } else if constexpr (std::is_same_v<T, float>) {
    auto v = r.read_f32();
    if (!v) return fail(std::move(v.error()));
    out = *v;
  } else if constexpr (std::is_same_v<T, double>) {
    auto v = r.read_f64();
    if (!v) return fail(std::move(v.error()));
    out = *v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (kIsJsonValue<T>) {
    auto v = r.read_value();
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
  } else if constexpr (IsOptional<T>::value) {
    auto null = r.read_null();
    if (!null) return fail(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto e = read(r, value); !e) return e;
    out = std::move(value);
  } else if constexpr (IsVector<T>::value) {
    return read_sequence(r, out);
  } else if constexpr (IsArray<T>::value) {
    return read_fixed(r, out);
  } else if constexpr (IsMap<T>::value) {
    return read_map(r, out);
  } else if constexpr (Record<T>) {
    return read_record(r, out);
  } else if constexpr (Enum<T>) {
    return read_enum(r, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON text form");
  }
  return {};
}

}  // namespace text_internal

template <class T>
base::json::JsonResult<void> read_json_text(base::json::Reader& reader, T& out) {
  return text_internal::read(reader, out);
}

template <class T>
base::json::JsonResult<T> from_json_text(std::string_view text) {
  base::json::Reader reader(text);
  T value{};
  if (auto e = text_internal::read(reader, value); !e) return fail(std::move(e.error()));
  if (auto e = reader.expect_end(); !e) return fail(std::move(e.error()));
  return value;
}

}  // namespace ovix::core::codec
