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

// Each step returns true, or false with its error stored in the reader (`Reader::raise`).
template <class T>
bool read(Reader& r, T& out);

// Parses a field default given as JSON text into the member.
template <class M>
JsonResult<void> read_default(std::string_view json, M& out) {
  Reader r(json);
  if (!read(r, out)) return fail(r.take_error());
  return {};
}

// Error builders kept out of line: they are the same for every record.
Error invalid_length(const Reader& r, std::size_t index, std::string_view expectation);
Error missing_field(const Reader& r, std::string_view name);
Error duplicate_field(const Reader& r, std::string_view name);
Error invalid_struct(Reader& r, std::string_view type);

template <Record T>
bool read_field(Reader& r, T& out, std::size_t index) {
  using Fn = bool (*)(Reader&, T&);
  static constexpr auto table = make_field_table<T, Fn>([]<std::size_t I>() -> Fn {
    return [](Reader& reader, T& value) { return read(reader, std::get<I>(fields_of<T>).of(value)); };
  });
  return table[index](r, out);
}

/// Gives one field of a record (`record` points to it) the default its field notes give.
using FieldDefault = JsonResult<void> (*)(void* record);

template <Record T, std::size_t I>
JsonResult<void> default_of(void* record) {
  return read_default(FieldFacts<T>::defaults[I],
                      std::get<I>(fields_of<T>).of(*static_cast<T*>(record)));
}

template <Record T, std::size_t I>
constexpr FieldDefault default_entry() {
  if constexpr (FieldFacts<T>::defaults[I].empty()) {
    return nullptr;
  } else {
    return &default_of<T, I>;
  }
}

/// One entry per field of T: the function giving the field its default, null for a field
/// without one. Only the defaulted fields have a function, so the text reader is not compiled
/// for the other fields' types where another codec needs the defaults.
template <Record T>
inline constexpr auto field_defaults = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldDefault, sizeof...(I)>{default_entry<T, I>()...};
}(std::make_index_sequence<field_count<T>>{});

/// Gives field `index` of `out` its default (the field must have one).
template <Record T>
JsonResult<void> default_field(T& out, std::size_t index) {
  return field_defaults<T>[index](&out);
}

template <Record T>
bool take_default(Reader& r, T& out, std::size_t index) {
  auto e = default_field(out, index);
  return e ? true : r.raise(std::move(e.error()));
}

template <Record T>
bool read_record(Reader& r, T& out) {
  using Facts = FieldFacts<T>;
  constexpr std::size_t n = Facts::count;
  const int c = r.peek();
  if (c < 0) return r.raise(r.error_next("EOF while parsing a value"));
  if (c == '[') {
    if (!r.open()) return false;
    bool first = true;
    bool more = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.take_element(first, more)) return false;
      if (!more) {
        r.close_array();
        // The array ended: defaulted fields take their defaults, any other fails.
        for (; i < n; ++i) {
          if (Facts::defaults[i].empty()) {
            return r.raise(invalid_length(r, i, struct_length_expectation(type_name<T>(), n)));
          }
          if (!take_default(r, out, i)) return false;
        }
        r.leave();
        return true;
      }
      if (!read_field(r, out, i)) return false;
    }
    r.leave();
    return r.take_exact_array_end();
  }
  if (c == '{') {
    if (!r.open()) return false;
    std::array<bool, n == 0 ? 1 : n> seen{};
    bool first = true;
    bool more = false;
    std::string_view key;
    std::size_t next = 0;  // where the next member's name is looked for first
    while (true) {
      if (!r.take_key(first, key, more)) return false;
      if (!more) break;
      const std::size_t index = Facts::find(key, next);
      next = index + 1;
      if (index < n && seen[index]) return r.raise(duplicate_field(r, Facts::names[index]));
      if (!r.take_colon()) return false;
      if (index == n) {
        if (!r.skip()) return false;
        continue;
      }
      seen[index] = true;
      if (!read_field(r, out, index)) return false;
    }
    r.leave();
    r.close_object();
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      if (!Facts::defaults[i].empty()) {
        if (!take_default(r, out, i)) return false;
      } else if (!Facts::optional[i]) {
        return r.raise(missing_field(r, Facts::names[i]));
      }
    }
    return true;
  }
  static const std::string struct_name = std::string(type_name<T>());
  return r.raise(invalid_struct(r, struct_name));
}

template <Enum E>
bool read_enum(Reader& r, E& out) {
  const int c = r.peek();
  if (c < 0) return r.raise(r.error_next("EOF while parsing a value"));
  auto by_name = [&](std::string_view name) {
    for (const auto& e : enum_info<E>.enumerators) {
      if (e.name == name) {
        out = e.value;
        return true;
      }
    }
    return r.raise(r.error_here("unknown variant `" + std::string(name) + "`, expected " +
                                enum_expectation(enumerator_names<E>)));
  };
  if (c == '"') {
    std::string name;
    return r.take_string(name) && by_name(name);
  }
  if (c == '{') {
    // {"Variant": null}: a unit variant written as an externally tagged object.
    if (!r.open()) return false;
    bool first = true;
    bool more = false;
    std::string_view name;
    if (!r.take_key(first, name, more)) return false;
    if (!more) return r.raise(r.error_next("expected value"));
    if (!by_name(name) || !r.take_colon()) return false;
    bool null = false;
    if (!r.take_null(null)) return false;
    if (!null) return r.raise_invalid_type("unit");
    r.leave();
    const int end = r.peek();
    if (end == '}') {
      r.close_object();
      return true;
    }
    if (end < 0) return r.raise(r.error_here("EOF while parsing an object"));
    return r.raise(r.error_next("expected value"));
  }
  return r.raise(r.error_next("expected value"));
}

template <class E>
bool read_sequence(Reader& r, std::vector<E>& out) {
  const int c = r.peek();
  if (c < 0) return r.raise(r.error_next("EOF while parsing a value"));
  if (c != '[') return r.raise_invalid_type("a sequence");
  if (!r.open()) return false;
  out.clear();
  bool first = true;
  bool more = false;
  while (true) {
    const std::size_t before = r.remaining();
    if (!r.take_element(first, more)) return false;
    if (!more) break;
    if (!read(r, out.emplace_back())) return false;
    if (out.size() == 1) {
      // Room for as many more elements as the rest of the text holds at the first one's size.
      const std::size_t used = before - r.remaining() + 1;  // and a comma
      reserve_bounded(out, 1 + r.remaining() / used);
    }
  }
  r.leave();
  r.close_array();
  return true;
}

template <class E, std::size_t N>
bool read_fixed(Reader& r, std::array<E, N>& out) {
  static const std::string expected = "an array of length " + std::to_string(N);
  const int c = r.peek();
  if (c < 0) return r.raise(r.error_next("EOF while parsing a value"));
  if (c != '[') return r.raise_invalid_type(expected);
  if (!r.open()) return false;
  bool first = true;
  bool more = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!r.take_element(first, more)) return false;
    if (!more) {
      r.close_array();
      return r.raise(
          r.error_here("invalid length " + std::to_string(i) + ", expected " + expected));
    }
    if (!read(r, out[i])) return false;
  }
  r.leave();
  return r.take_exact_array_end();
}

template <class V>
bool read_map(Reader& r, std::map<std::string, V>& out) {
  const int c = r.peek();
  if (c < 0) return r.raise(r.error_next("EOF while parsing a value"));
  if (c != '{') return r.raise_invalid_type("a map");
  if (!r.open()) return false;
  out.clear();
  bool first = true;
  bool more = false;
  std::string_view key;
  while (true) {
    if (!r.take_key(first, key, more)) return false;
    if (!more) break;
    std::string name(key);  // the view ends with the next step
    if (!r.take_colon()) return false;
    V value{};
    if (!read(r, value)) return false;
    out.insert_or_assign(std::move(name), std::move(value));
  }
  r.leave();
  r.close_object();
  return true;
}

template <class T>
bool read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.take_bool(out);
  } else if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    if (!r.take_unsigned(std::numeric_limits<T>::max(), number_kind_name<T>(), v)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (kIsInteger<T>) {
    std::int64_t v = 0;
    if (!r.take_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       number_kind_name<T>(), v)) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return r.take_f32(out);
  } else if constexpr (std::is_same_v<T, double>) {
    return r.take_f64(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.take_string(out);
  } else if constexpr (kIsJsonValue<T>) {
    return r.take_value(out);
  } else if constexpr (IsOptional<T>::value) {
    bool null = false;
    if (!r.take_null(null)) return false;
    if (null) {
      out.reset();
      return true;
    }
    typename T::value_type value{};
    if (!read(r, value)) return false;
    out = std::move(value);
    return true;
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
}

}  // namespace text_internal

template <class T>
base::json::JsonResult<void> read_json_text(base::json::Reader& reader, T& out) {
  if (!text_internal::read(reader, out)) return fail(reader.take_error());
  return {};
}

template <class T>
base::json::JsonResult<T> from_json_text(std::string_view text) {
  base::json::Reader reader(text);
  T value{};
  if (!text_internal::read(reader, value) || !reader.take_end()) {
    return fail(reader.take_error());
  }
  return value;
}

}  // namespace ovix::core::codec
