/*
 * Turns dotted IPv4 text into four bytes, then rejects addresses that cannot name one host on a
 * /24 network. Syntax is settled first; the class rules then run in a fixed order and the first
 * match decides the error.
 */
#include "core/address.hpp"

#include <vector>

namespace ovix::core {
namespace {

// Configuration of the check: the device networks are /24, nothing is excluded.
constexpr unsigned kPrefixLength = 24;

// A decimal 0..255: not empty, an optional leading '+', then digits only.
bool parse_octet(std::string_view part, std::uint8_t& out) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps value at 2559 or less, so a long run of digits cannot
    // overflow. Leading zeros pass: 010 is decimal 10.
    if (value > 255) return false;
  }
  out = static_cast<std::uint8_t>(value);
  return true;
}

}  // namespace

Result<std::array<std::uint8_t, 4>, AddressCheck> validate_device_ipv4(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    // Compared as text, so an empty suffix or 024 fails too, before the address itself is looked
    // at.
    if (text.substr(slash + 1) != "24") return fail(AddressCheck::InvalidPrefix);
    text = text.substr(0, slash);
  }
  std::array<std::uint8_t, 4> a{};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // The count is tested first, so a fifth piece never indexes past a[3].
    if (part == 4 || !parse_octet(piece, a[part])) return fail(AddressCheck::Unparsable);
    ++part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 4) return fail(AddressCheck::Unparsable);

  const std::uint32_t value =
      (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  if (value == 0) return fail(AddressCheck::Unspecified);
  if (a[0] == 127) return fail(AddressCheck::Loopback);
  if (a[0] == 169 && a[1] == 254) return fail(AddressCheck::LinkLocal);
  // Must come before the 240 test, and that before the 224 test, because each later range contains
  // the earlier one.
  if (value == 0xFFFFFFFFu) return fail(AddressCheck::Broadcast);
  if (a[0] >= 240) return fail(AddressCheck::Reserved);
  if (a[0] >= 224) return fail(AddressCheck::Multicast);
  if (kPrefixLength < 1 || kPrefixLength > 30) return fail(AddressCheck::InvalidPrefix);
  const std::uint32_t host_mask = (1u << (32 - kPrefixLength)) - 1;
  if ((value & host_mask) == 0) return fail(AddressCheck::NetworkAddress);
  if ((value & host_mask) == host_mask) return fail(AddressCheck::SubnetBroadcast);
  return a;
}

}  // namespace ovix::core
