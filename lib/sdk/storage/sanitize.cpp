#include "sdk/storage/sanitize.hpp"

namespace ovix::sdk {
namespace {

bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string file_safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += is_alnum(c) || c == '-' || c == '.' || c == '_' ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") return "unknown";
  return out;
}

std::string ident_safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) out += is_alnum(c) ? c : '_';
  if (out.empty()) return "unknown";
  return out;
}

std::string_view leading_hex_run(std::string_view text) noexcept {
  std::size_t n = 0;
  while (n < text.size() && is_hex(text[n])) ++n;
  return text.substr(0, n);
}

}  // namespace ovix::sdk
