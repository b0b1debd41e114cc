/*
 * Keeps one mutex per serial number in a process-wide map, and probes such a mutex by taking it
 * without waiting and giving it straight back.
 */
#include "sdk/services/upgrade_lock.hpp"

#include <map>
#include <mutex>

namespace ovix::sdk {

std::shared_ptr<client::AsyncMutex> device_upgrade_lock(const std::string& serial_number) {
  static std::mutex mutex;
  // Never deleted, so the map outlives static destruction and can still be used by calls made
  // during process exit.
  static auto* locks = new std::map<std::string, std::shared_ptr<client::AsyncMutex>>();
  std::lock_guard guard(mutex);
  // `operator[]` inserts a null pointer for a new serial number; the guard makes the insertion and
  // the fill below one step for concurrent first callers.
  auto& lock = (*locks)[serial_number];
  if (!lock) lock = std::make_shared<client::AsyncMutex>();
  return lock;
}

bool held_elsewhere(client::AsyncMutex& lock) {
  if (!lock.try_lock()) return true;
  lock.unlock();
  return false;
}

}  // namespace ovix::sdk
