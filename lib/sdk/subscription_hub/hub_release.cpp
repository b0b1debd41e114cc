// The hub's release: a reference given back, and what an entry that goes gives back in turn.

#include "base/log/log.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/subscription_hub/hub_ops.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

using internal::key_of;

// Gives references back and takes apart an entry whose last reference has gone. A release looks in
// the real registry first and then in the virtual one; the entry that falls to 0 is marked closed
// and moved out of its map under the lock, and is torn down after the lock is released. A virtual
// entry in turn gives back what it held, so one release can travel down through several entries to
// the device streams. Throughout, the address of the closed flag decides whether a handle still
// means the entry now registered under that name.
void SubscriptionHub::Ops::give_back_held(SubscriptionHub& hub,
                                          std::unique_ptr<VirtualSubscriptionEntry> entry,
                                          std::string_view topic) {
  const std::string device = entry->device;
  const ClosedFlag closed = entry->closed;
  auto members = std::move(entry->members);
  auto dependencies = std::move(entry->dependencies);
  // The device name and the flag are copied above because the entry that holds them ends here.
  entry.reset();  // its sender and held receivers go first
  if (device == kGlobalDevice) {
    for (const auto& m : members) hub.release_virtual(m.device, m.topic, m.closed);
    return;
  }
  for (const auto& dep : dependencies) {
    std::shared_ptr<RootStreamFanout> fanout;
    {
      std::shared_lock lock(hub.impl_->real_mutex);
      auto it = hub.impl_->real.find(key_of(device, dep.path));
      if (it != hub.impl_->real.end() && it->second->closed == dep.closed) {
        // The shared pointer keeps the fanout alive after the registry lock is gone, so the two
        // mutexes are not held together here.
        fanout = it->second->fanout;
      }
    }
    if (fanout) {
      std::lock_guard lock(fanout->mutex);
      if (!dep.closed->load() && !fanout->outputs.empty()) {
        auto it = fanout->outputs.find(std::string(topic));
        // The same topic may have been created again and put its own output under this name; the
        // flag keeps that newer output in place.
        if (it != fanout->outputs.end() && it->second.closed == closed) {
          fanout->outputs.erase(it);
        }
      }
    }
    hub.release_subscription(device, dep.path, dep.closed);
  }
}

void SubscriptionHub::Ops::release_all(SubscriptionHub& hub, std::string_view device,
                                       std::vector<HeldSubscription>& acquired) {
  for (const auto& dep : acquired) hub.release_subscription(device, dep.path, dep.closed);
  // Clearing the list means that a second call cannot give the same references back twice.
  acquired.clear();
}

// --- release -----------------------------------------------------------------------------------

void SubscriptionHub::release_subscription(std::string_view device, std::string_view path,
                                           const ClosedFlag& handle) {
  if (device == kGlobalDevice) {
    release_virtual(device, path, handle);
    return;
  }
  // The real registry first: a real stream of the pair shadows a virtual topic of that name.
  bool real_match = false;
  {
    std::shared_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    // A null handle matches whatever entry is registered under the pair.
    real_match = it != impl_->real.end() && (!handle || it->second->closed == handle);
  }
  if (!real_match) {
    bool virtual_held = false;
    {
      std::shared_lock lock(impl_->virtual_mutex);
      virtual_held = impl_->virtuals.contains(key_of(device, path)) ||
                     impl_->virtuals.contains(key_of(kGlobalDevice, path));
    }
    if (virtual_held) {
      release_virtual(device, path, handle);
      return;
    }
    std::optional<std::uint8_t> cls;
    {
      std::shared_lock lock(impl_->devices_mutex);
      auto it = impl_->devices.find(device);
      if (it != impl_->devices.end()) cls = it->second.device_class;
    }
    if (cls && class_has_virtual_resource(*cls, path)) release_virtual(device, path, handle);
    return;
  }

  std::unique_ptr<RealSubscriptionEntry> removed;
  {
    std::unique_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    // The first lookup ran under another lock that has since been released, so the entry may be
    // gone or replaced by now and is checked again.
    if (it == impl_->real.end() || (handle && it->second->closed != handle)) return;
    auto& entry = *it->second;
    const std::uint64_t previous = entry.ref_count.fetch_sub(1);
    if (previous == 0) {
      // Subtracting from 0 wraps the unsigned count; adding 1 restores it. The exclusive lock
      // keeps subscribers, who count up under the shared lock, from seeing the wrapped value.
      entry.ref_count.fetch_add(1);
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "Attempted to release subscription for '{}' on device '{}' with ref_count "
                    "already 0",
                    path, device);
      return;
    }
    OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                   "Releasing subscription for '{}' on device '{}' (ref_count: {} -> {})", path,
                   device, previous, previous - 1);
    if (previous != 1) return;
    OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Cleaning up subscription for topic '{}' on device '{}'",
                   path, device);
    entry.closed->store(true);
    // Moved out and not destroyed on the spot, so that the fanout, the task and the sender are
    // torn down without the registry locked.
    removed = std::move(it->second);
    impl_->real.erase(it);
  }
  if (removed->fanout) close_root_stream_fanout(*removed->fanout);
  removed->task.abort();
}

void SubscriptionHub::release_virtual(std::string_view device, std::string_view path,
                                      const ClosedFlag& handle) {
  std::unique_ptr<VirtualSubscriptionEntry> removed;
  {
    std::unique_lock lock(impl_->virtual_mutex);
    auto& map = impl_->virtuals;
    auto matches = [&](VirtualMap::iterator it) {
      return it != map.end() && (!handle || it->second->closed == handle);
    };
    auto it = map.find(key_of(device, path));
    // A per-device entry that is missing or has another flag falls back to the device-independent
    // entry of the topic.
    if (!matches(it)) it = map.find(key_of(kGlobalDevice, path));
    if (!matches(it)) {
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "release_virtual: no active subscription for '{}' on device '{}' (nor under "
                     "__global__)",
                     path, device);
      return;
    }
    auto& entry = *it->second;
    const std::uint64_t previous = entry.ref_count.fetch_sub(1);
    if (previous == 0) {
      entry.ref_count.fetch_add(1);
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "Attempted to release virtual subscription for '{}' on device '{}' with "
                    "ref_count already 0",
                    path, device);
      return;
    }
    OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                   "Releasing virtual subscription for '{}' on device '{}' (ref_count: {} -> {})",
                   path, device, previous, previous - 1);
    if (previous != 1) return;
    OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                   "Cleaning up virtual subscription for '{}' on device '{}'", path, device);
    entry.closed->store(true);
    removed = std::move(it->second);
    map.erase(it);
    removed->task.abort();
    for (auto& t : removed->member_tasks) t.abort();
  }
  // This must come after the lock is released: it can lead back into release_virtual, which locks
  // the same non-recursive mutex.
  Ops::give_back_held(*this, std::move(removed), path);
}

}  // namespace ovix::sdk
