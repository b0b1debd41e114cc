#include "client/manager/scan.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "client/transport/usb.hpp"  // handedness_from_serial

namespace ovix::client {
namespace {
constexpr std::string_view kTarget = "ovix_client::manager";
}  // namespace

ScannedDevice scanned_device_from_info(const DeviceInfo& info) {
  ScannedDevice d;
  d.serial_number = info.serial_number.value_or("");
  d.firmware_version = info.firmware_version.value_or("");
  d.address = info.address;
  switch (info.transport) {
    case DeviceTransport::Usb:
      d.usb_port = info.address;
      break;
    case DeviceTransport::Udp:
    case DeviceTransport::Zenoh:
      d.ip_address = info.address;
      break;
    case DeviceTransport::Native:
      break;
  }
  d.local_ip = info.local_ip;
  d.device_type = info.device_type < 4 ? info.device_type : core::kDeviceClassDefault;
  d.handedness = info.handedness != kHandUnknown
                     ? info.handedness
                     : handedness_from_serial(info.device_type, d.serial_number);
  d.transport = info.transport;
  return d;
}

std::vector<ScannedDevice> merge_scanned_devices(std::vector<ScannedDevice> direct,
                                                 std::vector<ScannedDevice> zenoh) {
  auto key = [](std::string sn) {
    std::replace(sn.begin(), sn.end(), '.', '_');
    return sn;
  };
  const std::size_t direct_count = direct.size();
  for (ScannedDevice& z : zenoh) {
    const std::string k = key(z.serial_number);
    const bool listed = std::any_of(direct.begin(), direct.begin() + static_cast<std::ptrdiff_t>(direct_count),
                                    [&](const ScannedDevice& d) { return key(d.serial_number) == k; });
    if (!listed) direct.push_back(std::move(z));
  }
  return direct;
}

namespace {
/// The client's Zenoh liveliness scan. The device-sharing layer supplies the client's shared
/// Zenoh session; until it exists there is no session to scan with.
std::vector<ScannedDevice> zenoh_scan_body() {
  OVIX_LOG_DEBUG(kTarget, "Zenoh scan session unavailable: {}", "no Zenoh session in this build");
  return {};
}
}  // namespace

std::vector<ScannedDevice> scan_devices(const DiscoveryOptions& options) {
  std::vector<ScannedDevice> direct;
  for (const DeviceInfo& info : discover_devices(options)) {
    direct.push_back(scanned_device_from_info(info));
  }
  auto zenoh = run_bounded_zenoh_scan<ScannedDevice>([] { return zenoh_scan_body(); },
                                                     options.zenoh_hard_timeout);
  return merge_scanned_devices(std::move(direct), std::move(zenoh));
}

}  // namespace ovix::client
