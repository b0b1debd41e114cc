#pragma once

// The device discovery check: judges one device scan (any devices found, two network devices
// sharing an IP address, each network device reachable on a subnet of the host's own
// interfaces). It does no I/O: the caller runs the scan and lists the host's interfaces.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/schema/fields.hpp"
#include "doctor/check_result.hpp"

namespace ovix::doctor {

/// One device the scan found, in scan order.
struct DiscoveryDevice {
  std::string sn;
  std::string device_type;  ///< not judged
  /// "udp", "usb", "zenoh" or "sim"; only "udp" (any ASCII case) takes part in the IP checks.
  std::string transport;
  std::optional<std::string> ip;      ///< address text without port
  std::optional<std::uint16_t> port;  ///< not judged
};

/// A serial port of the device's USB interface that the scan could not open for a reason other
/// than another process holding it (a held port's device is reached through its holder).
struct UnopenedSerialPort {
  std::string port;     ///< "/dev/ttyACM0"
  std::string reason;   ///< the system's text ("Permission denied")
  bool denied = false;  ///< this user may not open it (EACCES, EPERM)
};

/// What to do about a port this user may not open.
std::string_view port_access_fix();

/// One host network interface with at least one address, in the system's order.
struct HostInterface {
  std::string name;  ///< not judged
  /// "address/prefix-length" texts, such as "192.168.1.20/24".
  std::vector<std::string> addresses;
};

/// The check's detail record (keys in this order).
struct DiscoveryDetail {
  std::uint64_t scanned_device_count = 0;
  std::uint64_t udp_device_count = 0;
  std::vector<std::string> duplicate_ips;      ///< "<ip> (devices: <sn>, <sn>)", sorted by bytes
  std::vector<std::string> subnet_mismatches;  ///< "<sn> (<ip>)", in scan order
};
OVIX_FIELDS(DiscoveryDetail, scanned_device_count, udp_device_count, duplicate_ips,
            subnet_mismatches);

/// The scan's devices, or the text of its failure.
using DiscoveryScan = Result<std::vector<DiscoveryDevice>, std::string>;

/// `text` without ASCII white space at its ends, as a dotted-quad IPv4 address.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_trimmed(std::string_view text);

/// The "device_discovery" result of one scan (layer `device`): a failed scan is a single `warn`
/// verdict; no devices is one `warn` item with the firewall fix; otherwise the items
/// "Devices found", "Duplicate device IP" and "Host subnet" and a `DiscoveryDetail`. Ports the
/// scan could not open add the `warn` item "USB serial ports" after "Devices found", naming
/// each port and why, with its fix; with no devices found that fix is the check's, before the
/// firewall fix.
CheckResult check_device_discovery(const std::vector<HostInterface>& interfaces,
                                   const DiscoveryScan& scan,
                                   const std::vector<UnopenedSerialPort>& unopened = {});

}  // namespace ovix::doctor
