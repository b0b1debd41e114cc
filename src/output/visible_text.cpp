#include "output/visible_text.hpp"

#include <cstdint>

namespace ovix::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_length(std::string_view s, char32_t& cp) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool needs_escape(char32_t cp) noexcept {
  if (cp == '\n' || cp == '\t') return false;
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

}  // namespace

bool is_visible_text(std::string_view text) noexcept {
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = utf8_length(text, cp);
    if (len == 0 || needs_escape(cp)) return false;
    text.remove_prefix(len);
  }
  return true;
}

std::string visible_text(std::string_view text) {
  if (is_visible_text(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = utf8_length(text, cp);
    if (len == 0 || (len == 1 && needs_escape(cp))) {
      const auto b = static_cast<std::uint8_t>(text[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      text.remove_prefix(1);
    } else if (needs_escape(cp)) {  // C1 control, two bytes
      out += "\\u{";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
      out += '}';
      text.remove_prefix(len);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace ovix::cli
