#pragma once

// The host's side of reaching a device: its interfaces with their IPv4 networks and whether
// a device's address lies on one of them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace ovix::cli {

using Ipv4 = std::array<std::uint8_t, 4>;

/// One IPv4 address of the host with its prefix length.
struct HostAddress {
  Ipv4 address{};
  unsigned prefix = 24;
  friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

/// One interface of the host with its IPv4 addresses.
struct HostInterface {
  std::string name;
  std::vector<HostAddress> addresses;
  friend bool operator==(const HostInterface&, const HostInterface&) = default;
};

/// "a.b.c.d".
std::string ipv4_text(const Ipv4& address);

/// The prefix length of a dotted netmask (the count of its leading one bits), none for a text
/// that is no netmask.
std::optional<unsigned> netmask_prefix(std::string_view netmask);

/// Whether `address` lies in the network of `network`/`prefix` (prefix 0 contains every
/// address; a prefix above 32 none).
bool in_network(const Ipv4& address, const Ipv4& network, unsigned prefix);

/// The host's interfaces from the system's list, in its order: IPv4 addresses without
/// loopback (127.x) and link-local (169.254.x) ones, a zero netmask counting as 24; an
/// interface with no address left is not listed.
std::vector<HostInterface> host_interfaces_with_names();
/// The same from a given list (tests).
std::vector<HostInterface> host_interfaces_from(
    const std::vector<platform::InterfaceAddress>& list);

/// The host's IPv4 addresses with their prefix lengths in the system's order, without
/// loopback addresses and 0.0.0.0 (the host networks of `device list`).
std::vector<HostAddress> host_ipv4_networks();
std::vector<HostAddress> host_ipv4_networks_from(
    const std::vector<platform::InterfaceAddress>& list);

/// Whether `address` lies in one of `networks` (prefix lengths 1 to 32).
bool on_host_network(const std::vector<HostAddress>& networks, const Ipv4& address);

/// Whether the host cannot reach a device directly: no host interface address shares the
/// device's first three octets with a network that contains the device; or, for a hand
/// (`ovix_hand_2`, `ovix_hand`) with firmware older than 3.1.0 (or unknown) that reports a
/// host address outside its own /24, that reported address is not on the interface found.
bool host_cannot_reach(const std::vector<HostInterface>& interfaces, const Ipv4& device,
                       const std::optional<Ipv4>& reported_host, std::string_view kind_name,
                       const std::optional<std::string>& firmware_version);

}  // namespace ovix::cli
