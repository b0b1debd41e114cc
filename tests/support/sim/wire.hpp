/*
 * Writes payload fields to a growing byte vector, reads them back from a borrowed span, and wraps
 * a finished payload in a frame. Writer methods return the writer, so a payload is built as one
 * chain. Nothing in the bytes names a field, so a Reader must ask for the same kinds in the same
 * order. A failed read may already have moved the position, as when a text's length was read but
 * its bytes are short.
 */
#pragma once

// Byte helpers of the simulated device. Frames go through the product's frame codec; the
// compact payload fields are written and read here on their own, so that the simulator is an
// independent check of the client's payload encoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame.hpp"

namespace ovix::sim::wire {

/// Appends compact-encoded fields to a byte vector.
class Writer {
 public:
  Writer& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& varint(std::uint64_t v) {
    // Seven bits go out per byte, lowest first, and a set top bit says that another byte follows:
    // 300 becomes AC 02. Zero still takes one byte.
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Writer& zigzag(std::int64_t v) {
    // The sign moves to bit 0 so that small negatives stay short: -1 gives 1, 1 gives 2, -3 gives
    // 5.
    return varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  Writer& text(std::string_view s) {
    varint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Writer& le16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  Writer& le32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Writer& le64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

/// Reads compact-encoded fields with bounds; every read fails (nullopt) past the end.
class Reader {
 public:
  // The bytes are not copied, so they must outlive the reader and any span from `rest`.
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::optional<std::uint8_t> u8() {
    if (pos_ >= in_.size()) return std::nullopt;
    return in_[pos_++];
  }
  /// A varint of at most `max_bytes` bytes.
  std::optional<std::uint64_t> varint(unsigned max_bytes = 10) {
    // `max_bytes` must not exceed 10: an eleventh byte would be shifted by 70 bits, which is
    // undefined for a 64-bit value.
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      auto b = u8();
      if (!b) return std::nullopt;
      v |= static_cast<std::uint64_t>(*b & 0x7F) << (7 * i);
      if ((*b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::optional<std::uint16_t> varint16() {
    // Three bytes carry 21 bits, so the range still has to be checked.
    auto v = varint(3);
    if (!v || *v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  }
  std::optional<std::int64_t> zigzag() {
    auto v = varint();
    if (!v) return std::nullopt;
    // Undoes the writer's folding: for 5 the half is 2 and the mask all ones, which gives -3.
    return static_cast<std::int64_t>((*v >> 1) ^ (~(*v & 1) + 1));
  }
  std::optional<std::string> text() {
    auto n = varint(5);
    // Compared with what is left, not added to `pos_`, so a huge length cannot wrap around.
    if (!n || *n > in_.size() - pos_) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), *n);
    pos_ += *n;
    return s;
  }
  std::optional<std::uint16_t> le16() {
    if (in_.size() - pos_ < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>(in_[pos_] | (in_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::optional<std::uint64_t> le64() {
    if (in_.size() - pos_ < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
  }
  std::span<const std::uint8_t> rest() const { return in_.subspan(pos_); }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

/// Encodes one frame; the payload may be up to 1500 bytes.
inline std::vector<std::uint8_t> encode(core::MsgType type, std::uint32_t session,
                                        std::uint32_t seq, std::uint16_t node,
                                        std::span<const std::uint8_t> payload,
                                        std::uint8_t flags = 0) {
  core::Frame f;
  f.header.msg_type = type;
  f.header.session_id = session;
  f.header.seq = seq;
  f.header.target_id = node;
  f.header.flags = flags;
  std::vector<std::uint8_t> out;
  // Both failures give an empty vector, so callers can test for that.
  if (!f.set_payload(payload)) return out;
  out.resize(payload.size() + core::kFrameOverhead);
  auto n = f.encode(out);
  if (!n) out.clear();
  return out;
}

}  // namespace ovix::sim::wire
