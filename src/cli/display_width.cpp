/*
 * Measures, cuts and pads text by terminal columns. Measuring and cutting walk the text through
 * `step`, which consumes at least one byte of a non-empty text, so both loops end even on invalid
 * UTF-8.
 */
#include "cli/display_width.hpp"

#include <utf8proc.h>

namespace ovix::cli {
namespace {

// Length of an escape sequence at the start of `s` (0 when there is none): CSI sequences
// "ESC [ params final" and two-byte "ESC x" sequences.
std::size_t escape_length(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1b') return 0;
  if (s[1] != '[') return 2;
  std::size_t i = 2;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x3F) {
    ++i;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x2F) {
    ++i;
  }
  // The final byte belongs to the sequence: "ESC[31m" stops at "m" with `i` at 4 and gives 5. A
  // sequence cut off by the end of the text takes all that is left.
  return i < s.size() ? i + 1 : s.size();
}

// One step over `s`: bytes consumed and columns taken.
std::pair<std::size_t, std::size_t> step(std::string_view s) {
  if (const std::size_t esc = escape_length(s)) return {esc, 0};
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                  static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return {1, 1};
  const int width = utf8proc_charwidth(cp);
  // Characters without a printable width add no columns but are still consumed.
  return {static_cast<std::size_t>(n), width > 0 ? static_cast<std::size_t>(width) : 0};
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  bool ascii = true;
  // Plain ASCII skips the UTF-8 decoding. An escape byte rules this path out, since the letters
  // after it would be counted as visible.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\x1b') {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (const char c : text) width += (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    return width;
  }
  while (!text.empty()) {
    const auto [bytes, columns] = step(text);
    width += columns;
    text.remove_prefix(bytes);
  }
  return width;
}

std::string_view truncate_to_width(std::string_view text, std::size_t width) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [bytes, columns] = step(text.substr(pos));
    // Testing before adding keeps zero-width characters and escape sequences that follow a text
    // already exactly `width` columns wide.
    if (used + columns > width) break;
    used += columns;
    pos += bytes;
  }
  return text.substr(0, pos);
}

std::string pad_to_width(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t have = display_width(text);
  if (have < width) out.append(width - have, ' ');
  return out;
}

}  // namespace ovix::cli
