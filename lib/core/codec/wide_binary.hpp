#pragma once

// The wide binary form of records kept in the telemetry queue files: fields in declaration
// order, integers and floats little-endian at their full width, and every length (of a text or
// a list) as a full unsigned 64-bit little-endian integer, never a varint. A text is its length
// then its UTF-8 bytes, without terminator or padding; a list its element count then its
// elements.
//
// Declared here; defined in wide_binary_impl.hpp, which the one user of each type includes
// (core/documents/capture_event.cpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/compact/compact.hpp"

namespace ovix::core::codec {

/// Bytes of the wide form of `value`.
template <class T>
std::size_t wide_size(const T& value);

/// Appends the wide form of `value` to `out`; cannot fail.
template <class T>
void wide_append(const T& value, std::vector<std::uint8_t>& out);

/// Decodes one value from the start of `in`; bytes after it are not looked at. Too few bytes
/// for a length, a number or the bytes a length announces give `UnexpectedEnd`, text that is
/// not UTF-8 `BadUtf8`. A list reserves room for at most 1 MiB of elements up front, whatever
/// count it announces.
template <class T>
Result<T, CompactError> wide_decode(std::span<const std::uint8_t> in);

}  // namespace ovix::core::codec
