/*
 * Keeps one mutex per serial number in a process-wide map and lends it out through shared
 * pointers. Taking the upgrade lock is a single try whose success is wrapped in a guard, and the
 * guard gives the mutex back when it is destroyed or assigned over. The serial number alone picks
 * the mutex; the device name serves logs and errors.
 */
#include "sdk/upgrade/upgrade_lock.hpp"

#include <map>
#include <mutex>

#include "base/log/log.hpp"
#include "sdk/log_targets.hpp"

namespace ovix::sdk {

std::shared_ptr<client::AsyncMutex> device_upgrade_lock(const std::string& serial_number) {
  static std::mutex mutex;
  // Allocated and not deleted, so the map outlives static destruction at exit.
  static auto* locks = new std::map<std::string, std::shared_ptr<client::AsyncMutex>>();
  std::lock_guard guard(mutex);
  auto& lock = (*locks)[serial_number];
  if (!lock) lock = std::make_shared<client::AsyncMutex>();
  return lock;
}

bool held_elsewhere(client::AsyncMutex& lock) {
  if (!lock.try_lock()) return true;
  lock.unlock();
  return false;
}

void UpgradeLockGuard::release() noexcept {
  // Null after a move or an earlier release, which keeps the unlock to one per acquisition.
  if (!lock_) return;
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Upgrade lock released for device '{}'", device_name_);
  lock_->unlock();
  lock_.reset();
}

UpgradeLockGuard& UpgradeLockGuard::operator=(UpgradeLockGuard&& other) noexcept {
  if (this != &other) {
    // Must come before the name is replaced, as the release logs the old one.
    release();
    device_name_ = std::move(other.device_name_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

UpgradeLockGuard::~UpgradeLockGuard() { release(); }

Result<UpgradeLockGuard, SdkError> acquire_upgrade_lock(const std::string& device_name,
                                                        const std::string& serial_number) {
  auto lock = device_upgrade_lock(serial_number);
  if (!lock->try_lock()) {
    OVIX_LOG_WARN(kUpgradeBaseTarget,
                  "Upgrade lock denied for device '{}': upgrade already in progress", device_name);
    return fail(SdkError::upgrade_already_in_progress(device_name));
  }
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Upgrade lock acquired for device '{}'", device_name);
  return UpgradeLockGuard(device_name, std::move(lock));
}

}  // namespace ovix::sdk
