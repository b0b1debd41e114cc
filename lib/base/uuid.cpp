/*
 * Draws version-4 identifiers from kernel randomness and prints them as hexadecimal text. One
 * formatter serves both text forms.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "base/crash.hpp"

namespace ovix::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const Uuid& id, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12, 36 characters in
    // all.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0f];
  }
  return out;
}

}  // namespace

void fill_random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) crash("getrandom failed: no random source for identifiers");
    filled += static_cast<std::size_t>(n);
  }
}

Uuid random_uuid_v4() {
  Uuid id{};
  fill_random_bytes(id);
  // Byte 6 keeps its low four bits, so 0xab becomes 0x4b; byte 8 keeps its low six, so 0xff
  // becomes 0xbf.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string uuid_hyphenated(const Uuid& id) { return hex(id, true); }

std::string uuid_simple(const Uuid& id) { return hex(id, false); }

}  // namespace ovix::base
