/*
 * Reads digits one by one, with a length check before the loop and a range check after it.
 */
#include "commands/common/decimal_text.hpp"

namespace ovix::cli {

std::optional<std::uint32_t> parse_decimal(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text[0] == '+') text.remove_prefix(1);
  // Ten digits reach at most 9999999999, which 64 bits hold, so the range check can wait:
  // 4294967296 passes here and is refused there. Leading zeros count toward the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace ovix::cli
