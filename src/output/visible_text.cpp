/*
 * Turns text into a form in which control characters and broken bytes show as escapes. Both public
 * functions walk the text one code point at a time with the same two helpers, so the check and the
 * conversion agree on what must be escaped.
 */
#include "output/visible_text.hpp"

#include <cstdint>

#include "base/text/utf8.hpp"

namespace ovix::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid.
std::size_t utf8_length(std::string_view s, char32_t& cp) noexcept {
  const base::Utf8Step step = base::next_utf8(s);
  if (!step.valid) return 0;
  cp = step.scalar;
  return step.length;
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
    // An invalid sequence gives up one byte and decoding starts again at the next, so a cut e2 9c
    // becomes \xe2 and then \x9c.
    if (len == 0 || (len == 1 && needs_escape(cp))) {
      // Unsigned, so that the shift gives an index from 0 to 15: 0x1b picks '1' and 'b'.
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
