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

template <Record T>
JsonResult<void> read_record(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>;
  const int c = r.peek();
  if (c < 0) return fail(r.error_next("EOF while parsing a value"));
  if (c == '[') {
    if (auto e = r.enter(); !e) return e;
    bool first = true;
    bool ended = false;
    std::size_t index = 0;
    JsonResult<void> result;
    for_each_field<T>([&](const auto& f) {
      if (!result) return;
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      if (!ended) {
        auto more = r.next_element(first);
        if (!more) {
          result = fail(std::move(more.error()));
          return;
        }
        ended = !*more;
        if (ended) r.close_array();
      }
      if (ended) {
        const std::string_view def = field_default<T>(f.name);
        if (!def.empty()) {
          result = read_default<M>(def, f.of(out));
        } else {
          result = fail(r.error_here("invalid length " + std::to_string(index) + ", expected " +
                                     struct_length_expectation<T>()));
        }
      } else {
        result = read(r, f.of(out));
      }
      ++index;
    });
    if (!result) return result;
    r.leave();
    if (ended) return {};
    return r.end_exact_array();
  }
  if (c == '{') {
    if (auto e = r.enter(); !e) return e;
    std::bitset<n == 0 ? 1 : n> seen;
    bool first = true;
    std::string key;
    while (true) {
      auto more = r.next_key(first, key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      const std::size_t index = match_field_name<T>(key);
      if (index < n && seen[index]) {
        std::string name;
        std::size_t i = 0;
        for_each_field<T>([&](const auto& f) {
          if (i++ == index) name = f.name;
        });
        return fail(r.error_here("duplicate field `" + name + "`"));
      }
      if (auto e = r.colon(); !e) return e;
      if (index == n) {
        if (auto e = r.skip_value(); !e) return e;
        continue;
      }
      seen[index] = true;
      JsonResult<void> result;
      std::size_t i = 0;
      for_each_field<T>([&](const auto& f) {
        if (i++ == index) result = read(r, f.of(out));
      });
      if (!result) return result;
    }
    r.leave();
    r.close_object();
    JsonResult<void> result;
    std::size_t i = 0;
    for_each_field<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      if (!result || seen[i++]) return;
      const std::string_view def = field_default<T>(f.name);
      if (!def.empty()) {
        result = read_default<M>(def, f.of(out));
      } else if constexpr (!IsOptional<M>::value) {
        result = fail(r.error_here("missing field `" + std::string(f.name) + "`"));
      }
    });
    return result;
  }
  return fail(r.invalid_type("struct " + std::string(type_name<T>())));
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
    if (!*null) return fail(r.invalid_type("unit variant"));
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
