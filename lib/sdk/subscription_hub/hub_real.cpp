// The hub's real streams: the shared subscription of a device stream, and the ends of the
// tasks that feed the hub's entries.

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "sdk/client_error.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/hub_ops.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

using internal::key_of;
using internal::share;

namespace {

using base::channel::make_broadcast;

}  // namespace

// --- ends of tasks ----------------------------------------------------------------------------

void SubscriptionHub::Ops::retire_real(SubscriptionHub& hub, std::string_view device,
                                       std::string_view path, const ClosedFlag& closed) {
  // Declared outside the lock's scope, so the entry is destroyed only after `real_mutex` is
  // released.
  std::unique_ptr<RealSubscriptionEntry> removed;
  {
    std::unique_lock lock(hub.impl_->real_mutex);
    auto it = hub.impl_->real.find(key_of(device, path));
    // The flag identifies the instance, since a newer entry may sit under the same key. A late end
    // of an older task therefore changes nothing, and retiring the same entry twice is harmless.
    if (it == hub.impl_->real.end() || it->second->closed != closed) return;
    // Closed and erased under one exclusive lock, so a subscriber looking the path up finds either
    // an open entry or none.
    it->second->closed->store(true);
    removed = std::move(it->second);
    hub.impl_->real.erase(it);
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                 "Subscription for '{}' on device '{}' ended; entry removed", path, device);
  if (removed->fanout) close_root_stream_fanout(*removed->fanout);
}

TaskEnd SubscriptionHub::Ops::end_callback(SubscriptionHub& hub, bool real, std::string device,
                                           std::string path, ClosedFlag closed,
                                           std::shared_ptr<std::atomic<bool>> ended) {
  // The task must not keep the hub alive, hence the weak reference; the strings are owned because
  // the callback outlives the caller's views.
  return [weak = hub.weak_from_this(), real, device = std::move(device), path = std::move(path),
          closed = std::move(closed), ended = std::move(ended)] {
    // Set before the registry is touched. If the entry is not inserted yet, `retire_real` finds
    // nothing, and the creator sees this flag after inserting and retires the entry itself.
    ended->store(true);
    auto hub = weak.lock();
    if (!hub) return;
    if (real) {
      retire_real(*hub, device, path, closed);
    } else {
      retire_virtual(*hub, device, path, closed);
    }
  };
}

std::function<bool()> SubscriptionHub::Ops::held_check(SubscriptionHub& hub,
                                                       std::string_view device,
                                                       std::shared_ptr<RealFeed> feed) {
  return [weak = hub.weak_from_this(), device = std::string(device), feed = std::move(feed)] {
    // Checked first and without the hub: once another link feeds the entry, this task's end must
    // leave it open, whether or not the device is still held.
    if (feed->replaced.load()) return true;  // the entry is another link's now
    auto hub = weak.lock();
    if (!hub) return false;
    // Under the hold's lock: a resume either saw the hold end before this, or sees the entry
    // waiting.
    std::lock_guard lock(hub->impl_->held_mutex);
    // Without a hold the stream's end is final and the entry may be retired. With one, the entry
    // stays registered with nothing feeding it until the hold is resumed or dropped.
    if (!hub->impl_->held.contains(device)) return false;
    feed->waiting.store(true);
    return true;
  };
}

std::unique_ptr<RootStreamDecoder> SubscriptionHub::Ops::root_decoder(SubscriptionHub& hub,
                                                                      std::string_view device,
                                                                      std::string_view path) {
  auto store = hub.sdk_param_store(device);
  if (!store) return nullptr;
  auto route = hub.catalog_->root_stream(store->device_class(), path);
  // A route may lead from a derived topic to some other root. Only the root stream itself gets a
  // decoder; any other path is forwarded without one.
  if (!route || route->root != path || !route->make_decoder) return nullptr;
  return route->make_decoder(store);
}

std::shared_ptr<StreamStats> SubscriptionHub::Ops::stream_stats(std::string_view device,
                                                                std::string_view path) {
  // "imu" gets statistics, while "imu_raw/palm" gets a null pointer.
  if (path.find('/') != std::string_view::npos) return nullptr;
  return StreamStatsRegistry::global().open(device, path);
}

// --- real streams ------------------------------------------------------------------------------

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_real(std::string_view device,
                                                              std::string_view path,
                                                              HubClient& client) {
  {
    std::shared_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    // A shared lock is enough: the count is atomic, and removal needs the exclusive lock, so the
    // entry cannot go between this check and the new reference. A closed entry falls through and
    // is replaced below.
    if (it != impl_->real.end() && !it->second->closed->load()) {
      auto& entry = *it->second;
      // `fetch_add` gives the old value, so a second subscriber gets 1 back and 2 is logged.
      const std::uint64_t count = entry.ref_count.fetch_add(1) + 1;
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Reusing subscription for '{}' on device '{}' (stream_id={}, ref_count={})",
                     path, device, entry.stream_id, count);
      return share(entry.sender, entry.stream_id, entry.closed);
    }
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Creating new subscription for '{}' on device '{}'", path,
                 device);

  // Opened with no lock held, so a slow device does not block other paths. Two callers may both
  // get here for one path; the second lookup below settles which entry stays.
  auto stream = client.subscribe_resource_raw(path);
  if (!stream) {
    if (stream.error().kind() == client::ClientError::Kind::PathNotFound) {
      return fail(SdkError::path_not_found(std::string(path)));
    }
    return fail(from_client_error(std::move(stream.error())));
  }
  // Read now, because the stream is moved into the task below.
  const std::uint16_t stream_id = (*stream)->stream_id();
  // The creator's receiver exists before the task starts, so it misses none of the first messages.
  auto [sender, receiver] = make_broadcast<HubMessage>(kHubChannelCapacity);
  ClosedFlag closed = make_closed_flag();
  std::unique_ptr<RootStreamDecoder> decoder = Ops::root_decoder(*this, device, path);
  std::shared_ptr<RootStreamFanout> fanout;
  if (decoder) fanout = std::make_shared<RootStreamFanout>();
  auto entry = std::make_unique<RealSubscriptionEntry>(sender);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The task runs before its entry is registered and may even end before that, which is what
  // `ended` is for.
  entry->task = HubTask::spawn(
      hub_runtime(),
      real_stream_forward_task(
          std::string(device), std::string(path), std::move(*stream), sender,
          Ops::stream_stats(device, path), closed, std::move(decoder), fanout,
          Ops::end_callback(*this, true, std::string(device), std::string(path), closed, ended),
          Ops::held_check(*this, device, entry->feed), entry->feed->handover,
          entry->feed->handover->next_turn()));
  // Filled in before the entry is published, so whoever finds it in the registry sees it complete.
  entry->fanout = fanout;
  entry->closed = closed;
  entry->stream_id = stream_id;

  std::unique_ptr<RealSubscriptionEntry> dropped;  // goes after the lock is released
  std::optional<HubReceiver> reused;
  {
    std::unique_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    if (it == impl_->real.end()) {
      // A new stream starts with divisor 1, so one left by a rate set on an earlier entry does not
      // carry over.
      StreamStatsRegistry::global().set_divisor(device, path, 1);
      impl_->real.emplace(HubKey(device, path), std::move(entry));
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Created subscription for '{}' on device '{}' (stream_id={})", path, device,
                     stream_id);
    } else if (!it->second->closed->load()) {
      // Another caller registered the path first: its entry gains a reference and the stream
      // opened here is given up.
      entry->task.abort();
      auto& existing = *it->second;
      existing.ref_count.fetch_add(1);
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Reusing subscription for '{}' on device '{}' (race resolved, stream_id={})",
                     path, device, existing.stream_id);
      reused = share(existing.sender, existing.stream_id, existing.closed);
      dropped = std::move(entry);
    } else {
      // The old entry had closed but was still registered. It is swapped out here and torn down
      // once the lock is free.
      dropped = std::exchange(it->second, std::move(entry));
      StreamStatsRegistry::global().set_divisor(device, path, 1);
    }
  }
  // Returns before the `ended` check, since that flag belongs to the task just given up.
  if (reused) return std::move(*reused);
  if (dropped) {
    if (dropped->fanout) close_root_stream_fanout(*dropped->fanout);
    dropped->task.abort();
    dropped.reset();
  }
  // Covers a stream that ended at once: its callback ran before the insertion and removed nothing,
  // so the entry would stay registered as open with no task feeding it. If the callback ran after
  // the insertion, the entry is already gone and this does nothing.
  if (ended->load()) Ops::retire_real(*this, device, path, closed);
  return HubReceiver{std::move(receiver), stream_id, std::move(closed)};
}

}  // namespace ovix::sdk
