#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace ovix::core {

/// Why a text is not a usable device IPv4 address (numeric codes are fixed).
enum class AddressCheck : std::uint8_t {
  Unparsable = 1,
  Unspecified = 2,
  Broadcast = 3,
  Loopback = 4,
  Multicast = 5,
  Reserved = 6,
  LinkLocal = 7,
  NetworkAddress = 8,
  SubnetBroadcast = 9,
  InvalidPrefix = 10,
  Excluded = 11,
};

/// Parses and classifies a device address "a.b.c.d" or "a.b.c.d/24" for a /24 network: the
/// four bytes in text order, or the first rule it breaks (0.0.0.0, loopback, link-local,
/// broadcast, reserved, multicast, network address, subnet broadcast).
Result<std::array<std::uint8_t, 4>, AddressCheck> validate_device_ipv4(std::string_view text);

}  // namespace ovix::core
