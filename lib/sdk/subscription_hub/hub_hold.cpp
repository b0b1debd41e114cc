// The hub across a replaced link: a device held while its link is replaced, and its
// subscriptions resumed on the next link or ended when none comes.

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/subscription_hub/hub_ops.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

using internal::key_of;

// --- a replaced link ---------------------------------------------------------------------------

void SubscriptionHub::hold_device(std::string_view name) {
  std::lock_guard held_lock(impl_->held_mutex);
  if (!impl_->held.insert(std::string(name)).second) return;
  {
    // What the device's current link feeds waits for the next one.
    std::shared_lock lock(impl_->real_mutex);
    for (const auto& [key, entry] : impl_->real) {
      if (key.first == name) entry->feed->waiting.store(true);
    }
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Device '{}' held for its next link", name);
}

bool SubscriptionHub::is_held(std::string_view name) const {
  std::lock_guard lock(impl_->held_mutex);
  return impl_->held.contains(std::string(name));
}

std::optional<std::vector<SubscriptionHub::Ops::Waiting>> SubscriptionHub::Ops::end_hold(
    SubscriptionHub& hub, std::string_view name) {
  std::vector<Waiting> waiting;
  std::lock_guard held_lock(hub.impl_->held_mutex);
  auto found = hub.impl_->held.find(std::string(name));
  if (found == hub.impl_->held.end()) return std::nullopt;
  {
    // Marked before the hold ends: the old link's stream may end, late, at any time from here,
    // and it then leaves the entry alone.
    std::unique_lock lock(hub.impl_->real_mutex);
    for (const auto& [key, entry] : hub.impl_->real) {
      if (key.first != name || entry->closed->load() || !entry->feed->waiting.load()) continue;
      entry->feed->replaced.store(true);
      waiting.push_back({key.second, entry->closed, entry->feed});
    }
  }
  hub.impl_->held.erase(found);
  return waiting;
}

void SubscriptionHub::Ops::reopen(SubscriptionHub& hub, std::string_view name,
                                  const std::vector<Waiting>& waiting,
                                  const std::shared_ptr<HubClient>& client) {
  for (const auto& [path, closed, old_feed] : waiting) {
    // Taken before the new stream opens: what the old link passes on from here may come again
    // on the new one.
    const std::uint64_t turn = old_feed->handover->next_turn();
    auto stream = client ? client->subscribe_resource_raw(path)
                         : Result<std::unique_ptr<HubRawStream>, client::ClientError>(
                               fail(client::ClientError::disconnected()));
    if (!stream) {
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "Subscription '{}' on device '{}' cannot be opened on its new link: {}", path,
                    name, stream.error().message());
      {
        std::shared_lock lock(hub.impl_->real_mutex);
        auto it = hub.impl_->real.find(key_of(name, path));
        if (it != hub.impl_->real.end() && it->second->closed == closed) it->second->task.abort();
      }
      retire_real(hub, name, path, closed);
      continue;
    }
    std::unique_ptr<RootStreamDecoder> decoder = root_decoder(hub, name, path);
    std::optional<std::uint16_t> rate;
    bool placed = false;
    {
      std::unique_lock lock(hub.impl_->real_mutex);
      auto it = hub.impl_->real.find(key_of(name, path));
      if (it != hub.impl_->real.end() && it->second->closed == closed && !closed->load() &&
          it->second->feed == old_feed) {
        RealSubscriptionEntry& entry = *it->second;
        // The old link's task, ended by now or for good. Its stream may still be fed (a
        // link to the same keys): what it passes on until the new stream takes over counts.
        entry.task.abort();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        entry.feed = std::make_shared<RealFeed>();
        entry.feed->handover = old_feed->handover;
        entry.stream_id = (*stream)->stream_id();
        entry.task = HubTask::spawn(
            hub_runtime(),
            real_stream_forward_task(
                std::string(name), path, std::move(*stream), entry.sender, stream_stats(name, path),
                closed, entry.fanout ? std::move(decoder) : nullptr, entry.fanout,
                end_callback(hub, true, std::string(name), path, closed, ended),
                held_check(hub, name, entry.feed), entry.feed->handover, turn));
        rate = entry.rate;
        placed = true;
      }
    }
    if (!placed) continue;  // given back meanwhile: the new stream goes with `stream`
    OVIX_LOG_INFO(kSubscriptionHubTarget,
                  "Subscription '{}' on device '{}' resumed on its new link", path, name);
    if (rate) {
      if (auto applied = client->set_stream_rate(path, *rate); !applied) {
        OVIX_LOG_WARN(kSubscriptionHubTarget,
                      "Subscription '{}' on device '{}': rate {} Hz not applied again: {}", path,
                      name, *rate, applied.error().message());
      }
    }
  }
}

void SubscriptionHub::resume_device(std::string_view name, std::shared_ptr<HubClient> client) {
  // Only what waited on a hold is opened again: a second resume finds nothing held.
  auto waiting = Ops::end_hold(*this, name);
  if (!waiting) return;
  Ops::reopen(*this, name, *waiting, client);
}

void SubscriptionHub::drop_hold(std::string_view name) {
  auto waiting = Ops::end_hold(*this, name);
  if (!waiting) return;
  bool registered = false;
  std::shared_ptr<HubClient> link;
  {
    std::shared_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) {
      registered = true;
      link = it->second.device;
    }
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Device '{}' no longer held", name);
  // One that did not come back ends its subscriptions, as its unregistration would have.
  if (!registered) {
    unregister_device(name);
    return;
  }
  // A device that came back through another way feeds what waited for it through that way
  // (without a link yet, what waited ends).
  Ops::reopen(*this, name, *waiting, link);
}

}  // namespace ovix::sdk
