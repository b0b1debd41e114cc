#pragma once

// What discovery takes from the system's lists before it talks to any device: serial ports
// listed twice are kept once, only the device family's USB ports become records, and the UDP
// broadcast goes out on the IPv4 interfaces outside 127.0.0.0/8. Pure functions.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/transport/link.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/serial_port.hpp"

namespace ovix::client {

/// The ports less each "/dev/tty.X" whose "/dev/cu.X" twin is listed too, order kept.
std::vector<platform::SerialPortInfo> dedup_serial_ports(
    std::vector<platform::SerialPortInfo> ports);

/// One USB record (`serial_port_record`) for each USB port with these ids, order kept.
std::vector<DeviceInfo> select_usb_ports(std::vector<platform::SerialPortInfo> ports,
                                         std::uint16_t vendor_id, std::uint16_t product_id);

/// (interface name, address) of every IPv4 address outside 127.0.0.0/8, order kept.
std::vector<std::pair<std::string, std::string>> broadcast_interfaces(
    std::vector<platform::InterfaceAddress> interfaces);

}  // namespace ovix::client
