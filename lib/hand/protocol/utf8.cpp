/*
 * Copies well-formed UTF-8 through unchanged and puts U+FFFD in place of what is malformed, so the
 * result is valid UTF-8 for arbitrary input.
 */
#include "hand/protocol/utf8.hpp"

namespace ovix::hand {

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (rejects overlong forms,
    // surrogates and code points above U+10FFFF).
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    // Bytes that cannot start a sequence: 80 to C1 and F5 to FF.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Counts the accepted bytes, the lead included; the end of input stops it like a bad byte
    // does.
    std::size_t valid = 1;
    while (valid < length && i + valid < n) {
      const std::uint8_t c = bytes[i + valid];
      const bool ok = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == length) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), length);
    } else {
      out += kReplacement;
    }
    // The offending byte is not consumed: E2 82 41 yields one U+FFFD, then 41 is read afresh as
    // "A".
    i += valid;
  }
  return out;
}

}  // namespace ovix::hand
