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
  std::lock_guard lock(impl_->held_mutex);
  if (impl_->held.insert(std::string(name)).second) {
    OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Device '{}' held for its next link", name);
  }
}

bool SubscriptionHub::is_held(std::string_view name) const {
  std::lock_guard lock(impl_->held_mutex);
  return impl_->held.contains(std::string(name));
}

void SubscriptionHub::resume_device(std::string_view name, std::shared_ptr<HubClient> client) {
  // The paths to open again, each with its entry's instance.
  std::vector<std::pair<std::string, ClosedFlag>> paths;
  {
    std::shared_lock lock(impl_->real_mutex);
    for (const auto& [key, entry] : impl_->real) {
      if (key.first == name && !entry->closed->load())
        paths.emplace_back(key.second, entry->closed);
    }
  }
  {
    std::lock_guard lock(impl_->held_mutex);
    impl_->held.erase(std::string(name));
  }
  for (const auto& [path, closed] : paths) {
    auto stream = client ? client->subscribe_resource_raw(path)
                         : Result<std::unique_ptr<HubRawStream>, client::ClientError>(
                               fail(client::ClientError::disconnected()));
    if (!stream) {
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "Subscription '{}' on device '{}' cannot be opened on its new link: {}", path,
                    name, stream.error().message());
      Ops::retire_real(*this, name, path, closed);
      continue;
    }
    std::unique_ptr<RootStreamDecoder> decoder = Ops::root_decoder(*this, name, path);
    std::optional<std::uint16_t> rate;
    bool placed = false;
    {
      std::unique_lock lock(impl_->real_mutex);
      auto it = impl_->real.find(key_of(name, path));
      if (it != impl_->real.end() && it->second->closed == closed && !closed->load()) {
        RealSubscriptionEntry& entry = *it->second;
        entry.task.abort();  // the old link's task, ended by now or for good
        auto ended = std::make_shared<std::atomic<bool>>(false);
        entry.stream_id = (*stream)->stream_id();
        entry.task = HubTask::spawn(
            hub_runtime(),
            real_stream_forward_task(
                std::string(name), path, std::move(*stream), entry.sender,
                Ops::stream_stats(name, path), closed, entry.fanout ? std::move(decoder) : nullptr,
                entry.fanout,
                Ops::end_callback(*this, true, std::string(name), path, closed, ended),
                Ops::held_check(*this, name)));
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

void SubscriptionHub::drop_hold(std::string_view name) {
  {
    std::lock_guard lock(impl_->held_mutex);
    if (impl_->held.erase(std::string(name)) == 0) return;
  }
  bool registered = false;
  {
    std::shared_lock lock(impl_->devices_mutex);
    registered = impl_->devices.contains(name);
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Device '{}' no longer held", name);
  // A device that came back through another way keeps what it has; one that did not ends its
  // subscriptions, as its unregistration would have.
  if (!registered) unregister_device(name);
}

}  // namespace ovix::sdk
