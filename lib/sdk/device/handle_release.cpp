/*
 * Resets the log state before the manager is asked, so the reset has happened even when
 * disconnecting returns an error.
 */
#include "sdk/device/handle_release.hpp"

#include "sdk/device/ovix_device.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::sdk {

Result<void, SdkError> disconnect_device_handle(const OvixDevice& device) {
  reset_device_log_for_reconnect(device);
  return SdkManager::global().disconnect(device.device_name());
}

}  // namespace ovix::sdk
