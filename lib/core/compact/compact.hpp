#pragma once

// Compact binary payload encoding: no header, tag, name, padding or alignment; fields in
// declaration order; unsigned integers wider than 8 bits as varints, signed ones zigzagged;
// floats little-endian; strings and lists with a varint length; arrays without one;
// optionals behind a 0/1 byte; enumerations as the varint of their position.
//
// The templates below are declared here and instantiated once, for every message-schema type
// (see core/schema/types.hpp), in core/codec/codec_instances.cpp. Including this header does not
// pull the codec in.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/status.hpp"

namespace ovix::core {

/// Error kinds of the compact encoding, with their fixed texts (`to_string`).
enum class CompactError : std::uint8_t {
  BufferFull,       // "The serialize buffer is full"
  UnexpectedEnd,    // "Hit the end of buffer, expected more data"
  BadVarint,        // a varint longer than its width allows
  BadBool,          // "Found a bool that wasn't 0 or 1"
  BadChar,          // "Found an invalid unicode char"
  BadUtf8,          // "Tried to parse invalid utf-8"
  BadOptionTag,     // "Found an Option discriminant that wasn't 0 or 1"
  BadEnumPosition,  // an enumeration position above the largest u32
  BadEncoding,      // "The original data was not well encoded"
  Deserialize,      // a position that names no variant, and other structural failures
};

std::string_view to_string(CompactError error) noexcept;

/// An exception of the compact form for one field of a record, listed in the record's traits
/// as `static constexpr CompactFieldRule compact_rules[]`. `max` is the largest value of an
/// integer field, or the most elements of a list field, that decoding accepts (beyond it
/// decoding fails with `Deserialize`); `varint` writes an 8-bit integer field as a varint of
/// 32 bits.
struct CompactFieldRule {
  std::string_view field;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  bool varint = false;
};

/// A decoded value and the input bytes after it.
template <class T>
struct Decoded {
  T value;
  std::span<const std::uint8_t> rest;
};

/// Writes the compact form of `value` at the start of `out`; returns the bytes written or
/// `BufferFull` (then `out` may hold a partial value). Allocates nothing.
template <class T>
Result<std::size_t, CompactError> compact_encode(const T& value, std::span<std::uint8_t> out);

/// Appends the compact form of `value` to `out`.
template <class T>
void compact_append(const T& value, std::vector<std::uint8_t>& out);

/// Decodes one value from the start of `in` and returns it with the bytes left after it.
/// Never reads past `in`, and never allocates for a length larger than the input left.
template <class T>
Result<Decoded<T>, CompactError> compact_decode_with_rest(std::span<const std::uint8_t> in);

/// Decodes one value from the start of `in` into `out` and returns the bytes left after it.
/// Every field is written; the strings and lists of `out` keep their storage, those of a
/// list's elements too, so a value decoded again and again into the same record allocates
/// nothing once its lists and texts have room. After a failure `out` holds part of a value.
template <class T>
Result<std::span<const std::uint8_t>, CompactError> compact_decode_into(
    std::span<const std::uint8_t> in, T& out);

/// The compact form of `value` as the whole of `out`: written straight into its storage when
/// that has room (allocating nothing, and faster than appending field by field), else appended
/// as `out` grows.
template <class T>
void compact_assign(const T& value, std::vector<std::uint8_t>& out) {
  out.resize(out.capacity());
  if (auto written = compact_encode(value, std::span<std::uint8_t>(out))) {
    out.resize(*written);
    return;
  }
  out.clear();
  compact_append(value, out);
}

/// The compact form of `value` as a new byte vector.
template <class T>
std::vector<std::uint8_t> compact_to_bytes(const T& value) {
  // Most values (a stream message, a reply) fit a buffer on the stack: written there at once,
  // then copied into a vector of their size, rather than grown into a vector field by field.
  std::array<std::uint8_t, 1024> buffer;
  if (auto written = compact_encode(value, std::span<std::uint8_t>(buffer))) {
    return std::vector<std::uint8_t>(buffer.begin(),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(*written));
  }
  std::vector<std::uint8_t> out;
  compact_append(value, out);
  return out;
}

/// Decodes one value from the start of `in`; bytes after it are ignored.
template <class T>
Result<T, CompactError> compact_decode(std::span<const std::uint8_t> in) {
  auto decoded = compact_decode_with_rest<T>(in);
  if (!decoded) return fail(decoded.error());
  return std::move(decoded->value);
}

/// Payload encoding at the frame layer: the compact form into `out`, `SerializeError` when it
/// does not fit.
template <class T>
Result<std::size_t, FrameError> encode_payload(const T& value, std::span<std::uint8_t> out) {
  auto written = compact_encode(value, out);
  if (!written) return fail(FrameError::SerializeError);
  return *written;
}

/// Payload decoding at the frame layer: any failure is `DeserializeError`.
template <class T>
Result<T, FrameError> decode_payload(std::span<const std::uint8_t> in) {
  auto decoded = compact_decode_with_rest<T>(in);
  if (!decoded) return fail(FrameError::DeserializeError);
  return std::move(decoded->value);
}

/// As `decode_payload`, keeping the undecoded rest.
template <class T>
Result<Decoded<T>, FrameError> decode_payload_with_rest(std::span<const std::uint8_t> in) {
  auto decoded = compact_decode_with_rest<T>(in);
  if (!decoded) return fail(FrameError::DeserializeError);
  return std::move(*decoded);
}

}  // namespace ovix::core

template <>
struct fmt::formatter<ovix::core::CompactError> : fmt::formatter<std::string_view> {
  auto format(ovix::core::CompactError error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ovix::core::to_string(error), ctx);
  }
};
