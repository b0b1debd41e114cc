/*
 * Turns outside text into names by replacing bytes one for one, and cuts hexadecimal prefixes.
 */
#include "sdk/storage/sanitize.hpp"

#include "base/text/ascii.hpp"

namespace ovix::sdk {

using base::is_ascii_alnum;

std::string file_safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' ? c : '_';
  }
  // Checked after replacement: "/" has become "_" and passes, while dots are kept, so "." and ".."
  // must be caught here.
  if (out.empty() || out == "." || out == "..") return "unknown";
  return out;
}

std::string ident_safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) out += is_ascii_alnum(c) ? c : '_';
  if (out.empty()) return "unknown";
  return out;
}

std::string_view leading_hex_run(std::string_view text) noexcept {
  std::size_t n = 0;
  while (n < text.size() && base::is_ascii_hex_digit(text[n])) ++n;
  // A view into the argument, valid as long as its text.
  return text.substr(0, n);
}

}  // namespace ovix::sdk
