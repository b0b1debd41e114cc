#pragma once

// Definitions of the JSON text decoder. Include only where it is instantiated.

#include <limits>
#include <span>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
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

/// Reads one field of a record (`record` points to the record).
using FieldRead = bool (*)(Reader& r, void* record);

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
inline constexpr auto field_defaults = make_field_table<T, FieldDefault>([]<std::size_t I>() {
  return default_entry<T, I>();
});

/// What the record reader needs of one record type.
struct RecordCodec {
  const RecordShape* shape;
  const FieldRead* read;
  const FieldDefault* defaults;
  /// Whether every field name reads unchanged between its quotes (no escape can stand for
  /// any of its bytes): the reader then matches the expected name against the text itself.
  bool plain_names;
};

template <Record T>
constexpr bool names_read_unchanged() {
  for (const std::string_view name : FieldFacts<T>::names) {
    if (!base::json::needs_no_escape(name)) return false;
  }
  return true;
}

/// Reads a record in its array form (fields by position) or its object form (members by name,
/// in any order), as `from_json_text` describes; compiled once (json_text.cpp).
bool read_record(Reader& r, const RecordCodec& codec, void* record);

template <Record T, std::size_t I>
bool read_field(Reader& r, void* record) {
  static_assert(field_count<T> <= 64, "the record reader marks the fields seen in 64 bits");
  return read(r, std::get<I>(fields_of<T>).of(*static_cast<T*>(record)));
}

template <Record T>
inline constexpr auto field_reads = make_field_table<T, FieldRead>([]<std::size_t I>() {
  return &read_field<T, I>;
});

template <Record T>
inline constexpr RecordCodec record_codec{&record_shape<T>, field_reads<T>.data(),
                                          field_defaults<T>.data(), names_read_unchanged<T>()};

/// Reads an enumerator's name (a string, or a unit variant written `{"Name": null}`) and
/// gives its position in `names`; compiled once (json_text.cpp).
bool read_enum_position(Reader& r, std::span<const std::string_view> names, std::size_t& index);

// Errors of fixed arrays, raised out of line.
[[gnu::cold]] bool raise_not_an_array_of(Reader& r, std::size_t length);
[[gnu::cold]] bool raise_array_too_short(Reader& r, std::size_t count, std::size_t length);

template <Enum E>
bool read_enum(Reader& r, E& out) {
  std::size_t index = 0;
  if (!read_enum_position(r, enumerator_names<E>, index)) return false;
  out = enum_info<E>.enumerators[index].value;
  return true;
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
  const int c = r.peek();
  if (c < 0) return r.raise(r.error_next("EOF while parsing a value"));
  if (c != '[') return raise_not_an_array_of(r, N);
  if (!r.open()) return false;
  bool first = true;
  bool more = false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!r.take_element(first, more)) return false;
    if (!more) {
      r.close_array();
      return raise_array_too_short(r, i, N);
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
    return read_record(r, record_codec<T>, &out);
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
