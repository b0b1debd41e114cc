#pragma once

// Definitions of the declaration-order JSON writer. Include only where it is instantiated.

#include "base/json/write.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/kinds.hpp"

namespace ovix::core::codec {
namespace write_internal {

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
      w.key(f.name);
      write(w, f.of(v));
    });
    w.end_object();
  } else if constexpr (Enum<T>) {
    w.string(enum_name(v));
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace write_internal

template <class T>
void write_json(base::json::Writer& writer, const T& value) {
  write_internal::write(writer, value);
}

template <class T>
std::string to_json_text(const T& value, base::json::Style style) {
  std::string out;
  out.reserve(128);
  base::json::Writer writer(out, style);
  write_internal::write(writer, value);
  return out;
}

}  // namespace ovix::core::codec
