/*
 * Turns values into fixed-width little-endian bytes and back, choosing the form of a value from
 * its type at compile time. Measuring, writing and reading branch over the same kinds of type, so
 * a change to the layout of one kind must be made in all three or sizes and round trips stop
 * agreeing. Writing appends to the caller's vector and reports no error, while reading moves one
 * shared cursor through the input and passes the first error up.
 */
#pragma once

// Definitions of the wide binary form. Include only where it is instantiated.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/text/utf8.hpp"
#include "core/codec/kinds.hpp"
#include "core/codec/wide_binary.hpp"

namespace ovix::core {
namespace codec::wide_internal {

// Mirrors `put` without writing: a list {"ab", ""} gives 8 for its count, 8 + 2 and 8 + 0 for its
// texts, 26 in total.
template <class T>
std::size_t measure(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 8 + v.size();
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 8;
    for (const auto& e : v) n += measure(e);
    return n;
  } else if constexpr (Record<T>) {
    std::size_t n = 0;
    for_each_field<T>([&](const auto& f) { n += measure(f.of(v)); });
    return n;
  } else {
    // The condition depends on T, so it fires only when an unsupported type is instantiated.
    static_assert(sizeof(T) == 0, "type has no wide binary form");
  }
}

// The memory image is reversed on a big-endian host, so a 16-bit 0x0102 is written as 02 01
// everywhere.
template <class N>
void put_le(N value, std::vector<std::uint8_t>& out) {
  std::uint8_t bytes[sizeof(N)];
  std::memcpy(bytes, &value, sizeof(N));
  if constexpr (std::endian::native == std::endian::big)
    std::reverse(std::begin(bytes), std::end(bytes));
  out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

template <class T>
void put(const T& v, std::vector<std::uint8_t>& out) {
  if constexpr (std::is_arithmetic_v<T>) {
    put_le(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    put_le(static_cast<std::uint64_t>(v.size()), out);
    out.insert(out.end(), v.begin(), v.end());
  } else if constexpr (IsVector<T>::value) {
    put_le(static_cast<std::uint64_t>(v.size()), out);
    for (const auto& e : v) put(e, out);
  } else if constexpr (Record<T>) {
    for_each_field<T>([&](const auto& f) { put(f.of(v), out); });
  } else {
    static_assert(sizeof(T) == 0, "type has no wide binary form");
  }
}

// `pos` must never pass the end of `bytes`, or the unsigned subtraction in `left` would wrap to a
// huge count. Readers therefore check `left` before advancing.
struct Input {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  std::size_t left() const { return bytes.size() - pos; }
};

// On too little input neither `out` nor the cursor changes.
template <class N>
Result<void, CompactError> get_le(Input& in, N& out) {
  if (in.left() < sizeof(N)) return fail(CompactError::UnexpectedEnd);
  std::uint8_t bytes[sizeof(N)];
  std::memcpy(bytes, in.bytes.data() + in.pos, sizeof(N));
  if constexpr (std::endian::native == std::endian::big)
    std::reverse(std::begin(bytes), std::end(bytes));
  std::memcpy(&out, bytes, sizeof(N));
  in.pos += sizeof(N);
  return {};
}

template <class T>
Result<void, CompactError> get(Input& in, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    // Read as a byte first, because copying a value such as 2 straight into a bool would be
    // undefined.
    std::uint8_t b = 0;
    if (auto r = get_le(in, b); !r) return r;
    if (b > 1) return fail(CompactError::BadBool);
    out = b == 1;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return get_le(in, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::uint64_t n = 0;
    if (auto r = get_le(in, n); !r) return r;
    // Compared with what is left rather than by adding `n` to `pos`, a sum that a length near 2^64
    // would overflow.
    if (n > in.left()) return fail(CompactError::UnexpectedEnd);
    const std::uint8_t* text = in.bytes.data() + in.pos;
    if (!base::is_valid_utf8(std::span<const std::uint8_t>(text, n))) {
      return fail(CompactError::BadUtf8);
    }
    out.assign(reinterpret_cast<const char*>(text), n);
    in.pos += n;
  } else if constexpr (IsVector<T>::value) {
    std::uint64_t n = 0;
    if (auto r = get_le(in, n); !r) return r;
    using E = typename T::value_type;
    // Elements decoded before a failure stay in `out`.
    out.clear();
    reserve_bounded(out, n);
    for (std::uint64_t i = 0; i < n; ++i) {
      E element{};
      if (auto r = get(in, element); !r) return r;
      out.push_back(std::move(element));
    }
  } else if constexpr (Record<T>) {
    Result<void, CompactError> result;
    for_each_field<T>([&](const auto& f) {
      // The walk over the fields cannot be stopped, so once a field fails the later ones are
      // skipped and the first error is kept.
      if (result) result = get(in, f.of(out));
    });
    return result;
  } else {
    static_assert(sizeof(T) == 0, "type has no wide binary form");
  }
  return {};
}

}  // namespace codec::wide_internal

namespace codec {

template <class T>
std::size_t wide_size(const T& value) {
  return wide_internal::measure(value);
}

template <class T>
void wide_append(const T& value, std::vector<std::uint8_t>& out) {
  wide_internal::put(value, out);
}

template <class T>
Result<T, CompactError> wide_decode(std::span<const std::uint8_t> in) {
  wide_internal::Input input{in};
  T value{};
  // The partly filled `value` is dropped here, so a caller gets a whole value or just the error.
  if (auto r = wide_internal::get(input, value); !r) return fail(r.error());
  return value;
}

}  // namespace codec
}  // namespace ovix::core
