/*
 * Filters the system's lists of serial ports and network interfaces by comparing names, ids and
 * address text, without opening a port or a socket. Each function owns the list it receives and
 * returns what passes in the original order.
 */
#include "client/discovery/port_selection.hpp"

#include <algorithm>
#include <string_view>

#include "client/transport/usb.hpp"

namespace ovix::client {

std::vector<platform::SerialPortInfo> dedup_serial_ports(
    std::vector<platform::SerialPortInfo> ports) {
  // Some systems list one device twice, as "/dev/cu.X" and "/dev/tty.X": keep the first form.
  constexpr std::string_view kCu = "/dev/cu.";
  constexpr std::string_view kTty = "/dev/tty.";
  std::vector<std::string> cu_rests;
  // All "/dev/cu." names are gathered before any entry is dropped, because a "/dev/tty." twin may
  // come ahead of its partner in the list.
  for (const auto& p : ports) {
    if (p.name.starts_with(kCu)) cu_rests.push_back(p.name.substr(kCu.size()));
  }
  if (cu_rests.empty()) return ports;
  std::erase_if(ports, [&](const platform::SerialPortInfo& p) {
    // The suffixes must match exactly: "/dev/tty.usbmodem1" goes when "usbmodem1" was gathered,
    // while "/dev/ttyACM0" lacks the dot and stays.
    return p.name.starts_with(kTty) && std::find(cu_rests.begin(), cu_rests.end(),
                                                 p.name.substr(kTty.size())) != cu_rests.end();
  });
  return ports;
}

std::vector<DeviceInfo> select_usb_ports(std::vector<platform::SerialPortInfo> ports,
                                         std::uint16_t vendor_id, std::uint16_t product_id) {
  std::vector<DeviceInfo> out;
  for (auto& p : ports) {
    if (!p.usb || p.vendor_id != vendor_id || p.product_id != product_id) continue;
    out.push_back(serial_port_record(p.name, std::move(p.serial_number)));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> broadcast_interfaces(
    std::vector<platform::InterfaceAddress> interfaces) {
  // The platform lists IPv4 addresses only, so IPv6 entries never reach this point.
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& entry : interfaces) {
    if (entry.address.starts_with("127.")) continue;
    out.emplace_back(std::move(entry.name), std::move(entry.address));
  }
  return out;
}

}  // namespace ovix::client
