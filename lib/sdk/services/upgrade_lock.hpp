#pragma once

// The firmware-upgrade lock of each device: held by the upgrade procedure while it runs, and
// tested without waiting by the device's background tasks, which leave the device alone
// meanwhile.

#include <memory>
#include <string>

#include "client/async_mutex.hpp"

namespace ovix::sdk {

/// The upgrade lock of the device with this serial number, created on first use and kept for
/// the life of the process (a reconnect of the device finds the same lock).
std::shared_ptr<client::AsyncMutex> device_upgrade_lock(const std::string& serial_number);

/// Takes `lock` without waiting and gives it back at once: true when someone else holds it.
bool held_elsewhere(client::AsyncMutex& lock);

}  // namespace ovix::sdk
