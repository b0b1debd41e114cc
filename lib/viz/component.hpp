#pragma once

// One column of a logged row: a named, typed array of fixed-width elements.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ovix::viz {

/// Scalar type of a component's elements. The numbers are the wire codes (web/viewer/STREAM.md).
enum class ScalarType : std::uint8_t { U8 = 1, U32 = 2, I64 = 3, F32 = 4, F64 = 5, Text = 6 };

/// Size in bytes of one scalar (0 for text).
std::size_t scalar_size(ScalarType type) noexcept;

template <class T>
constexpr ScalarType scalar_type_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return ScalarType::U8;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return ScalarType::U32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return ScalarType::I64;
  else if constexpr (std::is_same_v<T, float>)
    return ScalarType::F32;
  else if constexpr (std::is_same_v<T, double>)
    return ScalarType::F64;
  else
    static_assert(sizeof(T) == 0, "unsupported component scalar");
}

/// A named array: `count()` elements of `width` scalars each (3 for a position, 4 for a
/// quaternion or an RGBA colour). Numbers are stored little-endian in `data`; texts in `texts`
/// (one text per element, width 1).
struct Component {
  std::string name;  ///< "Archetype:field", e.g. "Points3D:positions"
  ScalarType type = ScalarType::F32;
  std::uint32_t width = 1;
  std::vector<std::uint8_t> data;
  std::vector<std::string> texts;

  /// Number of elements.
  std::size_t count() const noexcept;
  /// Bytes the values take on the wire, without framing.
  std::size_t value_bytes() const noexcept;

  /// Scalar `i` (flat index over all elements) as T; T must match `type`.
  template <class T>
  T at(std::size_t i) const {
    T v;
    std::memcpy(&v, data.data() + i * sizeof(T), sizeof(T));
    return v;
  }

  friend bool operator==(const Component&, const Component&) = default;
};

/// A numeric component from `values` (flat, `width` scalars per element).
template <class T>
Component make_component(std::string name, std::uint32_t width, std::span<const T> values) {
  Component c;
  c.name = std::move(name);
  c.type = scalar_type_of<T>();
  c.width = width;
  c.data.resize(values.size_bytes());
  if (!values.empty()) std::memcpy(c.data.data(), values.data(), values.size_bytes());
  return c;
}

template <class T>
Component make_component(std::string name, std::uint32_t width, const std::vector<T>& values) {
  return make_component<T>(std::move(name), width, std::span<const T>(values));
}

/// One scalar.
template <class T>
Component make_scalar(std::string name, T value) {
  return make_component<T>(std::move(name), 1, std::span<const T>(&value, 1));
}

/// A text component with one element per text.
Component make_texts(std::string name, std::vector<std::string> texts);
/// A text component with one element.
Component make_text(std::string name, std::string_view text);
/// A boolean as one u8 (0 or 1).
Component make_bool(std::string name, bool value);

}  // namespace ovix::viz
