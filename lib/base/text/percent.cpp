/*
 * Encodes text for URLs in one pass over its bytes.
 */
#include "base/text/percent.hpp"

#include "base/text/ascii.hpp"

namespace ovix::base {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so that `c >> 4` stays within 0-15 for bytes from 0x80 up: 0xC3 gives "%C3".
  for (const unsigned char c : text) {
    if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace ovix::base
