#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ovix::base {

/// One step of UTF-8 decoding at the start of a text.
struct Utf8Step {
  /// The scalar value; meaningful only when `valid`.
  char32_t scalar = 0;
  /// Bytes taken: the whole sequence when valid, otherwise the maximal prefix of a
  /// well-formed sequence (at least 1), which one U+FFFD replaces.
  std::size_t length = 0;
  bool valid = false;
};

/// Decodes the sequence at the start of `text` (not empty). Overlong forms, surrogates,
/// values above U+10FFFF and the bytes C0, C1 and F5 to FF are invalid.
Utf8Step next_utf8(std::string_view text) noexcept;

/// Whether `text` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text) noexcept;
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

/// `bytes` as UTF-8, each maximal invalid prefix of a sequence replaced by U+FFFD; valid
/// input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

/// Appends the UTF-8 form of `scalar` (a Unicode scalar value: at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t scalar);

}  // namespace ovix::base
