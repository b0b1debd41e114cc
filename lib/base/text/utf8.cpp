/*
 * Decodes, checks, repairs and writes UTF-8. `next_utf8` holds the rules for a single sequence;
 * the validity check and the lossy decoder both loop over it, after skipping plain ASCII with
 * `ascii_prefix`. The overloads for byte spans view the same memory as characters and pass it on.
 */
#include "base/text/utf8.hpp"

#include <cstring>

namespace ovix::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the ASCII run at the start of `s`, 8 bytes at a time.
std::size_t ascii_prefix(const unsigned char* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t word;
    // `memcpy` reads the eight bytes at any alignment, which a cast pointer could not.
    std::memcpy(&word, s + i, 8);
    // A set top bit in any of the eight bytes ends the block loop, whatever the machine's byte
    // order; the byte loop below then finds the exact place.
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

Utf8Step next_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Read without a length check, so the caller must pass at least one byte.
  const unsigned char lead = s[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  std::size_t k = 1;
  // Only the second byte has narrowed bounds. Stopping at the first byte that does not fit leaves
  // in `k` the length of the good prefix: F0 9F 41 stops at 2, ED A0 80 at 1.
  for (; k < length && k < n; ++k) {
    const unsigned char c = s[k];
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (c & 0x3F);
  }
  if (k < length) return {0, k, false};
  return {value, length, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    i += ascii_prefix(s + i, text.size() - i);
    // Keeps the empty rest of a text ending in ASCII from `next_utf8`.
    if (i == text.size()) break;
    const Utf8Step step = next_utf8(text.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t ascii = ascii_prefix(s + i, bytes.size() - i);
    out.append(bytes.substr(i, ascii));
    i += ascii;
    if (i == bytes.size()) break;
    const Utf8Step step = next_utf8(bytes.substr(i));
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += kReplacement;
    }
    // At least 1 even for an invalid step, so the loop always moves on.
    i += step.length;
  }
  return out;
}

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  return decode_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    // U+00E9 has the high bits 3 and the low bits 0x29, which gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

}  // namespace ovix::base
