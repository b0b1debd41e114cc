// The hub's device-independent topics: one merged channel over the per-device subscriptions
// of every device that provides the topic.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "core/schema/ids.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/subscription_hub/hub_ops.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

using internal::held;
using internal::key_of;
using internal::share;

namespace {

using base::channel::make_broadcast;

}  // namespace

// Copies names and client pointers out under the shared lock, so the caller can subscribe on each
// device after `devices_mutex` is released. A device that offers the topic but has no handle yet
// is logged and left out, and does not fail the others.
std::vector<std::pair<std::string, std::shared_ptr<HubClient>>>
SubscriptionHub::Ops::global_providers(SubscriptionHub& hub, std::string_view topic) {
  std::vector<std::pair<std::string, std::shared_ptr<HubClient>>> found;
  std::shared_lock lock(hub.impl_->devices_mutex);
  for (const auto& [name, entry] : hub.impl_->devices) {
    const VirtualResourceSpec* spec = hub.catalog_->find(entry.device_class, topic);
    if (spec == nullptr || !spec->is_global()) continue;
    if (!entry.device) {
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "subscribe_virtual_global: device '{}' has global resource '{}' but Device "
                    "handle not set (set_device not called)",
                    name, topic);
      continue;
    }
    found.emplace_back(name, entry.device);
  }
  return found;
}

std::optional<HubReceiver> SubscriptionHub::Ops::reuse_global(SubscriptionHub& hub,
                                                              std::string_view topic,
                                                              std::string_view wording) {
  std::shared_lock lock(hub.impl_->virtual_mutex);
  auto it = hub.impl_->virtuals.find(key_of(kGlobalDevice, topic));
  if (it == hub.impl_->virtuals.end()) return std::nullopt;
  auto& entry = *it->second;
  // Counted while the map lock is still held, so the entry cannot be taken out of the map between
  // the lookup and the increment.
  const std::uint64_t count = entry.ref_count.fetch_add(1) + 1;
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, fmt::runtime(wording), topic, count);
  return share(entry.sender, 0, entry.closed);
}

// --- device-independent topics -------------------------------------------------------------------

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_global(std::string_view topic) {
  if (auto reused = Ops::reuse_global(
          *this, topic, "Reusing global virtual subscription for '{}' (ref_count={})")) {
    return std::move(*reused);
  }
  // Two callers may both miss the entry above. The lock lets one of them build it, and the second
  // lookup makes the other reuse the result instead of starting a second set of forwarders.
  std::lock_guard creation(impl_->creation_lock);
  if (auto reused = Ops::reuse_global(
          *this, topic,
          "Reusing global virtual subscription for '{}' (ref_count={}, after lock)")) {
    return std::move(*reused);
  }
  auto providers = Ops::global_providers(*this, topic);
  if (providers.empty()) {
    OVIX_LOG_ERROR(kSubscriptionHubTarget,
                   "subscribe_virtual_global: no devices found with global resource '{}'", topic);
    return fail(SdkError::path_not_found(std::string(topic)));
  }
  if (base::log::enabled(base::log::Level::Debug, kSubscriptionHubTarget)) {
    std::vector<std::string_view> names;
    for (const auto& p : providers) names.push_back(p.first);
    OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                   "subscribe_virtual_global: found {} device(s) for global resource '{}': {}",
                   providers.size(), topic, names);
  }
  auto [sender, receiver] = make_broadcast<HubMessage>(kHubChannelCapacity);
  auto entry = std::make_unique<VirtualSubscriptionEntry>(sender);
  std::optional<SdkError> last_error;
  // One failing device does not fail the merge: with three providers of which one refuses, the
  // channel carries the other two. Each member gets its own forwarder, all sending on copies of
  // the same sender.
  for (const auto& [name, client] : providers) {
    auto member = subscribe_virtual_untyped(name, topic, *client);
    if (!member) {
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "subscribe_virtual_global: failed to create per-device subscription for '{}' "
                    "on device '{}', skipping: {}",
                    topic, name, member.error().message());
      last_error = std::move(member.error());
      continue;
    }
    // The closed flag is kept as the identity of this particular member subscription, since its
    // key may later name a newer one.
    entry->members.push_back({name, std::string(topic), member->closed});
    entry->member_tasks.push_back(HubTask::spawn(
        hub_runtime(),
        global_merge_forward_task(std::string(topic), name, std::move(member->receiver), sender)));
  }
  // `last_error` is set here: there was at least one provider, and each one either became a member
  // or left its error.
  if (entry->members.empty()) return fail(std::move(*last_error));
  // Takes a further receiver on each member's channel, to be stored with the merged entry.
  // Comparing the closed flags skips a member whose entry has been replaced since it was
  // subscribed, so that no receiver is attached to another instance.
  for (const auto& m : entry->members) {
    std::shared_lock lock(impl_->virtual_mutex);
    auto it = impl_->virtuals.find(key_of(m.device, m.topic));
    if (it != impl_->virtuals.end() && it->second->closed == m.closed) {
      entry->held_receivers.push_back(held(it->second->sender.subscribe()));
    }
  }
  // A merge forwarder notices that nobody listens only when it sends. The monitor looks at the
  // receiver count periodically, so the end is also seen while the devices are silent.
  entry->task =
      HubTask::spawn(hub_runtime(), global_subscription_monitor_task(std::string(topic), sender));
  entry->device = std::string(kGlobalDevice);
  ClosedFlag closed = make_closed_flag();
  entry->closed = closed;
  // Takes over an older entry found under the key, so that its destruction, with the tasks and
  // receivers it owns, happens after `virtual_mutex` is released.
  std::unique_ptr<VirtualSubscriptionEntry> replaced;
  {
    std::unique_lock lock(impl_->virtual_mutex);
    auto it = impl_->virtuals.find(key_of(kGlobalDevice, topic));
    if (it != impl_->virtuals.end()) {
      replaced = std::exchange(it->second, std::move(entry));
    } else {
      impl_->virtuals.emplace(HubKey(kGlobalDevice, topic), std::move(entry));
    }
  }
  replaced.reset();
  OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                 "Created global virtual subscription for '{}' (merged {} device(s))", topic,
                 providers.size());
  // This receiver was made together with the channel, before any forwarder started, so what was
  // merged during the setup is already waiting in it, within the channel's capacity.
  return HubReceiver{std::move(receiver), 0, std::move(closed)};
}

// Checks the type before anything is created, against the first device whose class has the topic
// as a global one. Device handles are not looked at here, so a topic that passes may still end in
// `path_not_found` when no provider has its handle set.
Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_global_checked(
    std::string_view topic, std::uint16_t schema_id, TypeNameFn type_name) {
  std::optional<std::uint16_t> found;
  {
    std::shared_lock lock(impl_->devices_mutex);
    for (const auto& [name, entry] : impl_->devices) {
      for (const VirtualResourceSpec& spec : catalog_->specs(entry.device_class)) {
        if (spec.name == topic && spec.is_global()) {
          found = spec.value_schema_id();
          break;
        }
      }
      // Leaves the outer loop too; the inner `break` ends only the search through one device's
      // specs.
      if (found) break;
    }
  }
  if (!found) {
    OVIX_LOG_ERROR(kSubscriptionHubTarget,
                   "subscribe_virtual_global_typed: no connected device provides resource '{}'",
                   topic);
    return fail(SdkError::path_not_found(std::string(topic)));
  }
  if (*found != schema_id) {
    // `type_name` is called only on a mismatch, to word the error.
    return fail(
        SdkError::internal(fmt::format("Type mismatch for global '{}': expected {}, got {}", topic,
                                       core::schema_type_name(*found), type_name())));
  }
  return subscribe_virtual_global(topic);
}

// Subscribes to one device's share of a global topic, without the merged channel. The checks run
// in order: known device, global topic of its class, matching schema, subscribable. A topic the
// class has but not as a global one is reported as not found.
Result<HubReceiver, SdkError> SubscriptionHub::subscribe_contribution_checked(
    std::string_view device, std::string_view topic, HubClient& client, std::uint16_t schema_id,
    TypeNameFn type_name) {
  auto cls = device_class(device);
  if (!cls) return fail(std::move(cls.error()));
  const VirtualResourceSpec* spec = nullptr;
  for (const VirtualResourceSpec& s : catalog_->specs(*cls)) {
    if (s.name == topic && s.is_global()) {
      spec = &s;
      break;
    }
  }
  if (spec == nullptr) return fail(SdkError::path_not_found(std::string(topic)));
  if (spec->value_schema_id() != schema_id) {
    return fail(SdkError::internal(
        fmt::format("Type mismatch for device contribution '{}': expected {}, got {}", topic,
                    schema_type_path(spec->value_schema_id()), type_name())));
  }
  if (!spec->can_sub()) {
    return fail(
        SdkError::internal(fmt::format("Global virtual resource '{}' is not subscribable", topic)));
  }
  // Goes on under the device's own name, not `kGlobalDevice`, so the merged subscription's entry
  // is not touched.
  return subscribe_virtual_checked(device, topic, client, schema_id, type_name);
}

}  // namespace ovix::sdk
