/*
 * Scans the address once from left to right, one decimal part per pass, and gives no value at the
 * first character that breaks the form.
 */
#include "base/text/ipv4.hpp"

namespace ovix::base {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    // The cap of three digits holds `value` to 999; a fourth digit, as in "1000", then fails the
    // check for a dot or the end.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text[i - digits] == '0') return std::nullopt;  // no leading zeros
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace ovix::base
