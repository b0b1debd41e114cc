/*
 * Asks the process's shared session for the alive keys and turns them into device entries; a
 * missing session and a failed query both log and return the empty list, so callers cannot tell
 * them from a scan that found nothing.
 */
#include "client/zenoh/scan.hpp"

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"

namespace ovix::client::zenoh {

std::vector<DeviceInfo> scan_shared_devices() {
  std::vector<DeviceInfo> found;
  auto session = get_shared_zenoh_session();
  if (!session) {
    OVIX_LOG_DEBUG(log_targets::kDiscovery, "scan_zenoh: zenoh session unavailable: {}",
                   session.error().message());
    return found;
  }
  auto keys = (*session)->liveliness_get(kAllAliveKeys);
  if (!keys) {
    OVIX_LOG_WARN(log_targets::kDiscovery, "scan_zenoh: liveliness get failed: {}", keys.error());
    return found;
  }
  for (const std::string& key : *keys) {
    auto id = device_id_from_alive_key(key);
    // A key without a device id is passed over, so the remaining devices are still listed.
    if (!id) continue;
    DeviceInfo info;
    info.address = "zenoh://" + *id;
    info.serial_number = *id;
    info.handedness = kHandUnknown;
    info.transport = DeviceTransport::Zenoh;
    info.device_type = core::kDeviceClassDefault;
    found.push_back(std::move(info));
  }
  return found;
}

}  // namespace ovix::client::zenoh
