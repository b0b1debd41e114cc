#pragma once

// The firmware-upgrade lock of each device: held by the upgrade procedure while it runs, and
// tested without waiting by the device's background tasks, which leave the device alone
// meanwhile.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "client/async_mutex.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// The upgrade lock of the device with this serial number, created on first use and kept for
/// the life of the process (a reconnect of the device finds the same lock).
std::shared_ptr<client::AsyncMutex> device_upgrade_lock(const std::string& serial_number);

/// Takes `lock` without waiting and gives it back at once: true when someone else holds it.
bool held_elsewhere(client::AsyncMutex& lock);

/// A held upgrade lock; releases it when destroyed, logging "Upgrade lock released for device
/// '<name>'" first. Moving hands the lock on.
class UpgradeLockGuard {
 public:
  UpgradeLockGuard(UpgradeLockGuard&& other) noexcept = default;
  UpgradeLockGuard& operator=(UpgradeLockGuard&& other) noexcept;
  UpgradeLockGuard(const UpgradeLockGuard&) = delete;
  UpgradeLockGuard& operator=(const UpgradeLockGuard&) = delete;
  ~UpgradeLockGuard();

  const std::string& device_name() const { return device_name_; }

 private:
  friend Result<UpgradeLockGuard, SdkError> acquire_upgrade_lock(const std::string&,
                                                                 const std::string&);
  UpgradeLockGuard(std::string device_name, std::shared_ptr<client::AsyncMutex> lock)
      : device_name_(std::move(device_name)), lock_(std::move(lock)) {}
  void release() noexcept;

  std::string device_name_;
  std::shared_ptr<client::AsyncMutex> lock_;
};

/// Tries the upgrade lock of the device with `serial_number` once, without waiting. Taken:
/// info "Upgrade lock acquired for device '<name>'" and the guard. Held: warning "Upgrade lock
/// denied for device '<name>': upgrade already in progress" and `UpgradeAlreadyInProgress`.
Result<UpgradeLockGuard, SdkError> acquire_upgrade_lock(const std::string& device_name,
                                                        const std::string& serial_number);

}  // namespace ovix::sdk
