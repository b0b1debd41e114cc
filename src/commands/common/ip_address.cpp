/*
 * Turns address text into typed IPv4 values and places a set-ip target against a device's running
 * and stored addresses. The parsers cut the text at a separator, check each half, and return
 * nullopt when a check fails, so a caller gets a whole value or none. The comparison takes values
 * that are already parsed and keeps no state.
 */
#include "commands/common/ip_address.hpp"

#include "commands/common/decimal_text.hpp"

namespace ovix::cli {

std::optional<SetIpTarget> parse_set_ip_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    const auto a = parse_ipv4(text);
    if (!a) return std::nullopt;
    return SetIpTarget{*a, std::nullopt};
  }
  const auto a = parse_ipv4(text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), true);
  // The range check precedes the cast to 16 bits, where 65536 would wrap to 0.
  if (!a || !port || *port > 65535 || *port < 7400 || *port == 50000) return std::nullopt;
  return SetIpTarget{*a, static_cast<std::uint16_t>(*port)};
}

std::optional<DeviceAddress> parse_device_address(std::string_view text) {
  if (text.starts_with("udp://")) text.remove_prefix(6);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = parse_ipv4(text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), false);
  if (!a || !port || *port > 65535) return std::nullopt;
  return DeviceAddress{*a, static_cast<std::uint16_t>(*port)};
}

AddressChangeState address_change_state(const DeviceAddresses& d, const DeviceAddress& t) {
  using enum AddressChangeState;
  if (d.saved_address) {
    if (t.address != *d.saved_address || t.port != d.data_port) return WriteNeeded;
    if (t.port != d.current_port || t.address != d.current_address) return SavedNotRunning;
    return RunsAtRequest;
  }
  // Without a saved address the running one stands in for it; the port is still compared with
  // data_port first.
  if (t.address != d.current_address || t.port != d.data_port) return WriteNeeded;
  if (t.port != d.current_port) return SavedNotRunning;
  return RunsAtRequest;
}

std::optional<std::pair<std::array<std::uint8_t, 4>, unsigned>> usable_ipv4_network(
    std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto a = parse_ipv4(text.substr(0, slash));
  const auto prefix = parse_decimal(text.substr(slash + 1), false);
  if (!a || !prefix || *prefix > 32) return std::nullopt;
  if ((*a)[0] == 127) return std::nullopt;
  if (*a == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return std::nullopt;
  return std::pair{*a, static_cast<unsigned>(*prefix)};
}

}  // namespace ovix::cli
