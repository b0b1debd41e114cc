#pragma once

// Bounded readers and writers of the few compact-encoded fields that the message layer itself
// lays out (request payloads, stream prefixes, fragment headers): unsigned LEB128 varints,
// zigzag varints, single bytes and fixed little-endian fields.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ovix::client::internal {

/// Writes into a fixed buffer; `ok()` turns false once a write does not fit.
class FieldWriter {
 public:
  explicit FieldWriter(std::span<std::uint8_t> out) : out_(out) {}

  FieldWriter& u8(std::uint8_t v) {
    if (pos_ >= out_.size()) {
      ok_ = false;
      return *this;
    }
    out_[pos_++] = v;
    return *this;
  }
  FieldWriter& varint(std::uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    return u8(static_cast<std::uint8_t>(v));
  }
  FieldWriter& zigzag(std::int64_t v) {
    return varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  FieldWriter& le16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
  FieldWriter& le64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  FieldWriter& bytes(std::span<const std::uint8_t> b) {
    for (std::uint8_t x : b) u8(x);
    return *this;
  }

  bool ok() const { return ok_; }
  std::size_t size() const { return pos_; }
  std::span<const std::uint8_t> written() const { return out_.first(pos_); }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

/// Reads with bounds; a read past the end, or a varint too long or too large for its width,
/// gives nullopt.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::optional<std::uint8_t> u8() {
    if (pos_ >= in_.size()) return std::nullopt;
    return in_[pos_++];
  }
  /// A varint of a `bits`-wide unsigned value (at most ceil(bits / 7) bytes, value in range).
  std::optional<std::uint64_t> varint(unsigned bits = 64) {
    const unsigned max_bytes = (bits + 6) / 7;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      auto b = u8();
      if (!b) return std::nullopt;
      const std::uint64_t group = *b & 0x7Fu;
      if (i == 9 && group > 1) return std::nullopt;
      v |= group << (7 * i);
      if ((*b & 0x80) == 0) {
        if (bits < 64 && v >> bits != 0) return std::nullopt;
        return v;
      }
    }
    return std::nullopt;
  }
  std::optional<std::uint16_t> varint16() {
    auto v = varint(16);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  }
  std::optional<std::uint32_t> varint32() {
    auto v = varint(32);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  std::optional<std::int64_t> zigzag() {
    auto v = varint();
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>((*v >> 1) ^ (~(*v & 1) + 1));
  }
  /// A varint length followed by that many bytes; the view points into the input.
  std::optional<std::span<const std::uint8_t>> length_prefixed() {
    auto n = varint(64);
    if (!n || *n > in_.size() - pos_) return std::nullopt;
    auto out = in_.subspan(pos_, static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    return out;
  }
  std::optional<std::uint16_t> le16() {
    if (in_.size() - pos_ < 2) return std::nullopt;
    const std::uint16_t v = static_cast<std::uint16_t>(in_[pos_] | (in_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }

  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace ovix::client::internal
