#pragma once

// Reading and writing the compact-encoded fields that the message layer lays out itself
// (HELLO grants, call replies, stream requests and replies, stream and fragment prefixes) one
// value at a time, through the product's compact codec. Only types the codec is instantiated
// for may be used: the integers, `std::vector<std::uint8_t>`, and the message-schema types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/compact/compact.hpp"

namespace ovix::client::internal {

/// Decodes values one after another; a value that does not decode (too short, a varint too
/// long or too large for its type) gives nullopt and leaves the position where it was.
class CompactReader {
 public:
  explicit CompactReader(std::span<const std::uint8_t> in) : in_(in) {}

  template <class T>
  std::optional<T> read() {
    auto decoded = core::compact_decode_with_rest<T>(in_);
    if (!decoded) return std::nullopt;
    in_ = decoded->rest;
    return std::move(decoded->value);
  }
  /// The bytes after the values read so far.
  std::span<const std::uint8_t> rest() const { return in_; }

 private:
  std::span<const std::uint8_t> in_;
};

/// Encodes values one after another into a fixed buffer; `ok()` turns false once one does not
/// fit, and nothing more is written.
class CompactWriter {
 public:
  explicit CompactWriter(std::span<std::uint8_t> out) : out_(out) {}

  template <class T>
  CompactWriter& write(const T& value) {
    if (!ok_) return *this;
    auto n = core::compact_encode(value, out_.subspan(pos_));
    if (!n) {
      ok_ = false;
      return *this;
    }
    pos_ += *n;
    return *this;
  }
  bool ok() const { return ok_; }
  std::span<const std::uint8_t> written() const { return out_.first(pos_); }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace ovix::client::internal
