#pragma once

// Definitions of the declaration-order JSON writer. Include only where it is instantiated.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/json/write.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/kinds.hpp"

namespace ovix::core::codec {
namespace write_internal {

/// Whether every field name of record T is copied between its quotes as it is, so that its
/// keys need no look at each byte (the names are identifiers: true for every schema type).
template <Record T>
inline constexpr bool kPlainNames = [] {
  for (const std::string_view name : FieldFacts<T>::names) {
    if (!base::json::needs_no_escape(name)) return false;
  }
  return true;
}();

template <class T>
void write(base::json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (kIsInteger<T>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (kIsJsonValue<T>) {
    w.value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    w.begin_array();
    for (const auto& e : v) write(w, e);
    w.end_array();
  } else if constexpr (IsMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  } else if constexpr (Record<T>) {
    w.begin_object();
    for_each_field<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      if constexpr (kOmitsAbsentMembers<T> && IsOptional<M>::value) {
        if (!f.of(v)) return;
      }
      if constexpr (kPlainNames<T>) {
        w.plain_key(f.name);
      } else {
        w.key(f.name);
      }
      write(w, f.of(v));
    });
    w.end_object();
  } else if constexpr (Enum<T>) {
    w.string(enum_name(v));
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// --- the JSON value's order ------------------------------------------------------------

/// The positions of T's fields, ordered by their names byte by byte.
template <Record T>
inline constexpr auto key_order = [] {
  std::array<std::size_t, field_count<T>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    return FieldFacts<T>::names[a] < FieldFacts<T>::names[b];
  });
  return order;
}();

template <class T>
void write_in_key_order(base::json::Writer& w, const T& v);

template <Record T, std::size_t I>
void write_member_in_key_order(base::json::Writer& w, const T& v) {
  const auto& field = std::get<I>(fields_of<T>);
  using M = typename std::remove_cvref_t<decltype(field)>::member_type;
  if constexpr (kOmitsAbsentMembers<T> && IsOptional<M>::value) {
    if (!field.of(v)) return;
  }
  if constexpr (base::json::needs_no_escape(FieldFacts<T>::names[I])) {
    w.plain_key(FieldFacts<T>::names[I]);
  } else {
    w.key(field.name);
  }
  write_in_key_order(w, field.of(v));
}

template <class T>
void write_in_key_order(base::json::Writer& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) {
      write_in_key_order(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_in_key_order(w, e);
    w.end_array();
  } else if constexpr (IsMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {  // std::map order: ascending bytes
      w.key(k);
      write_in_key_order(w, e);
    }
    w.end_object();
  } else if constexpr (Record<T>) {
    w.begin_object();
    [&]<std::size_t... J>(std::index_sequence<J...>) {
      (write_member_in_key_order<T, key_order<T>[J]>(w, v), ...);
    }
    (std::make_index_sequence<field_count<T>>{});
    w.end_object();
  } else {
    write(w, v);  // a leaf: the same text in either order
  }
}

}  // namespace write_internal

template <class T>
void write_json(base::json::Writer& writer, const T& value) {
  write_internal::write(writer, value);
}

template <class T>
void write_json_key_order(base::json::Writer& writer, const T& value) {
  write_internal::write_in_key_order(writer, value);
}

template <class T>
void to_json_text_into(std::string& out, const T& value, base::json::Style style) {
  base::json::Writer writer(out, style);
  write_internal::write(writer, value);
}

template <class T>
std::string to_json_text(const T& value, base::json::Style style) {
  // Texts of one type are of much the same length: room for the last one of this thread and an
  // eighth more makes a stream of messages cost one allocation each, not one per doubling.
  thread_local std::size_t room = 128;
  std::string out;
  out.reserve(room);
  to_json_text_into(out, value, style);
  room = std::max<std::size_t>(128, out.size() + out.size() / 8);
  return out;
}

}  // namespace ovix::core::codec
