#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/discovery/discovery.hpp"
#include "client/transport/link.hpp"

namespace ovix::client {

/// One device found by `ClientManager::scan`.
struct ScannedDevice {
  std::string serial_number;     ///< empty when unknown; outside input, never a path
  std::string firmware_version;  ///< "major.minor.patch"; empty when unknown
  std::string address;
  std::optional<std::string> usb_port;    ///< the address, for a USB device
  std::optional<std::string> ip_address;  ///< the address, for a UDP or Zenoh device
  std::optional<std::string> local_ip;
  std::uint8_t handedness = kHandUnknown;                ///< 0 left, 1 right, 2 unknown
  std::uint8_t device_type = core::kDeviceClassDefault;  ///< 0 unknown, 1 glove, 2 and 3 hands
  DeviceTransport transport = DeviceTransport::Udp;

  friend bool operator==(const ScannedDevice&, const ScannedDevice&) = default;
};

/// The scan record of a discovered device; an unknown hand side is read from the serial number.
ScannedDevice scanned_device_from_info(const DeviceInfo& info);

/// `direct` followed by each record of `zenoh` whose serial number (with '.' read as '_')
/// no direct record has.
std::vector<ScannedDevice> merge_scanned_devices(std::vector<ScannedDevice> direct,
                                                 std::vector<ScannedDevice> zenoh);

/// Every device that answers discovery (USB, UDP broadcast, Zenoh), then the devices of the
/// client's own Zenoh scan that discovery did not list (see `ClientManager::scan`).
std::vector<ScannedDevice> scan_devices(const DiscoveryOptions& options);

}  // namespace ovix::client
