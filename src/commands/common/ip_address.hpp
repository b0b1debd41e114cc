#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text/ipv4.hpp"

namespace ovix::cli {

using base::parse_ipv4;

/// An IPv4 address with an optional port.
struct SetIpTarget {
  std::array<std::uint8_t, 4> address{};
  std::optional<std::uint16_t> port;
  friend bool operator==(const SetIpTarget&, const SetIpTarget&) = default;
};
/// `device set-ip` target: "A.B.C.D" or "A.B.C.D:PORT" with 7400 <= PORT <= 65535, PORT != 50000.
std::optional<SetIpTarget> parse_set_ip_address(std::string_view text);

struct DeviceAddress {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const DeviceAddress&, const DeviceAddress&) = default;
};
/// "udp://A.B.C.D:PORT" or "A.B.C.D:PORT", port 0 to 65535.
std::optional<DeviceAddress> parse_device_address(std::string_view text);

/// The addresses a device runs at and has stored, against which a set-ip target is placed.
struct DeviceAddresses {
  std::array<std::uint8_t, 4> current_address{};
  std::uint16_t current_port = 0;
  std::uint16_t data_port = 0;  ///< the data port the device reports
  std::optional<std::array<std::uint8_t, 4>> saved_address;
};
/// Where a device stands against a set-ip target.
enum class AddressChangeState {
  RunsAtRequest,    ///< already there
  SavedNotRunning,  ///< stored but not in effect
  WriteNeeded,      ///< not stored
};
AddressChangeState address_change_state(const DeviceAddresses& device, const DeviceAddress& target);

/// "A.B.C.D/N" (N <= 32) as (address, prefix), dropping 127.0.0.0/8 and 0.0.0.0.
std::optional<std::pair<std::array<std::uint8_t, 4>, unsigned>> usable_ipv4_network(
    std::string_view text);

}  // namespace ovix::cli
