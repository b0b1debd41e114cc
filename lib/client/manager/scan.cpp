#include "client/manager/scan.hpp"

#include <algorithm>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/transport/usb.hpp"  // handedness_from_serial
#include "client/zenoh/keys.hpp"
#include "client/zenoh/proxy.hpp"
#include "client/zenoh/session_open.hpp"

namespace ovix::client {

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
  const std::size_t direct_count = direct.size();
  for (ScannedDevice& z : zenoh) {
    const std::string k = zenoh::device_key_id(z.serial_number);
    const bool listed = std::any_of(
        direct.begin(), direct.begin() + static_cast<std::ptrdiff_t>(direct_count),
        [&](const ScannedDevice& d) { return zenoh::device_key_id(d.serial_number) == k; });
    if (!listed) direct.push_back(std::move(z));
  }
  return direct;
}

namespace {

/// The serial number a device's capability reply names: a JSON object's non-empty text
/// member "serial_number"; none for anything else or when no reply comes within 1 s.
std::optional<std::string> read_serial_number_reply(const zenoh::SessionHandle& session,
                                                    const std::string& device_id) {
  zenoh::ZenohProxy proxy = zenoh::ZenohProxy::for_device(session, device_id);
  proxy.backoff = false;
  proxy.retries = 0;
  proxy.base_timeout_ms = 1000;
  proxy.max_timeout_ms = 1000;
  auto reply = proxy.query_with_retry(zenoh::capability_key(device_id), std::nullopt, "capability");
  if (!reply) return std::nullopt;
  auto json = base::json::parse(*reply);
  if (!json || !json->is_object()) return std::nullopt;
  const base::json::Value* sn = json->find("serial_number");
  if (sn == nullptr || !sn->is_string() || sn->as_string().empty()) return std::nullopt;
  return sn->as_string();
}

/// The client's Zenoh liveliness scan over the shared session: every alive device, named by
/// the serial number its capability reply gives (else its key). Looking for one device, it
/// ends once that one is named; no capability is asked for past the scan's end.
std::vector<ScannedDevice> zenoh_scan_body(const DiscoveryOptions& options) {
  auto session = zenoh::get_shared_zenoh_session();
  if (!session) {
    OVIX_LOG_DEBUG(log_targets::kManager, "Zenoh scan session unavailable: {}",
                   session.error().message());
    return {};
  }
  auto keys = (*session)->liveliness_get(zenoh::kAllAliveKeys);
  if (!keys) {
    OVIX_LOG_WARN(log_targets::kManager, "Zenoh liveliness query failed: {}", keys.error());
    return {};
  }
  std::vector<ScannedDevice> found;
  for (const std::string& key : *keys) {
    if (options.ends_by && std::chrono::steady_clock::now() >= *options.ends_by) break;
    auto id = zenoh::device_id_from_alive_key(key);
    if (!id) continue;
    ScannedDevice d;
    d.serial_number = read_serial_number_reply(*session, *id).value_or(*id);
    OVIX_LOG_DEBUG(log_targets::kManager, "Zenoh scan: found device {} (key: {})", d.serial_number,
                   *id);
    d.address = "zenoh://" + *id;
    d.handedness = handedness_from_serial(0, d.serial_number);
    d.device_type = core::kDeviceClassDefault;
    d.transport = DeviceTransport::Zenoh;
    const bool wanted = options.wanted_serial && zenoh::device_key_id(d.serial_number) ==
                                                     zenoh::device_key_id(*options.wanted_serial);
    found.push_back(std::move(d));
    if (wanted) break;
  }
  OVIX_LOG_INFO(log_targets::kManager, "Zenoh scan: found {} device(s)", found.size());
  return found;
}

}  // namespace

std::vector<ScannedDevice> scan_devices(const DiscoveryOptions& options) {
  std::vector<ScannedDevice> direct;
  for (const DeviceInfo& info : discover_devices(options)) {
    direct.push_back(scanned_device_from_info(info));
  }
  // A device discovery listed keeps its record (the merge below): looking for one that it
  // listed, this scan could add nothing to the answer.
  if (options.wanted_serial &&
      std::any_of(direct.begin(), direct.end(), [&](const ScannedDevice& d) {
        return zenoh::device_key_id(d.serial_number) ==
               zenoh::device_key_id(*options.wanted_serial);
      })) {
    return direct;
  }
  auto zenoh = run_bounded_zenoh_scan<ScannedDevice>([options] { return zenoh_scan_body(options); },
                                                     options.zenoh_hard_timeout, options.ends_by);
  return merge_scanned_devices(std::move(direct), std::move(zenoh));
}

}  // namespace ovix::client
