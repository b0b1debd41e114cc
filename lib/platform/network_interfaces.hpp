#pragma once

// The host's network interfaces and their IPv4 addresses (getifaddrs), in the order the
// system lists them.

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace ovix::platform {

/// One IPv4 address of one interface (an interface with several addresses appears once per
/// address).
struct InterfaceAddress {
  std::string name;
  /// Dotted decimal ("192.168.1.20").
  std::string address;
  std::string netmask;
  /// The directed broadcast address, empty when the interface has none.
  std::string broadcast;
  bool up = false;
  bool loopback = false;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

/// Every IPv4 address of every interface. IPv6 addresses are not listed.
Result<std::vector<InterfaceAddress>, std::error_code> list_ipv4_interfaces();

/// The names under `<sys>/class/net` (every interface, with or without an address), sorted.
Result<std::vector<std::string>, std::error_code> list_interface_names(
    const std::string& sys_root = "/sys");

}  // namespace ovix::platform
