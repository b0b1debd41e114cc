// The hub's virtual topics: SDK-computed topics of a device, created once over their inputs
// and shared.

#include <fmt/format.h>

#include <sstream>

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "core/schema/ids.hpp"
#include "sdk/client_error.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/toml_writer.hpp"
#include "sdk/subscription_hub/hub_ops.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

using internal::held;
using internal::key_of;
using internal::share;

namespace {

using base::channel::make_broadcast;
using internal::Wording;

// The TOML text of a stored parameter value, as UTF-8 bytes; empty when not stored.
std::vector<std::uint8_t> param_bytes(const SdkParamStore& store, std::string_view key) {
  // A missing key gives empty bytes, not an error. `acquire_inputs` still stores them under the
  // input's name, so a handler sees an empty value and not an absent one.
  auto node = store.lookup(key);
  if (!node) return {};
  // Strings go through `toml_basic_string` to get their quotes; other values are printed by their
  // own stream operator, so the integer 5 becomes the single byte "5".
  if (const auto* text = node->as_string()) {
    const std::string quoted = toml_basic_string(text->get());
    return {quoted.begin(), quoted.end()};
  }
  std::ostringstream out;
  node->visit([&out](const auto& value) { out << value; });
  const std::string text = out.str();
  return {text.begin(), text.end()};
}

// The reuse texts take topic, device and count, the created text only topic and device. They reach
// the log through `fmt::runtime`, so the compiler does not check a changed placeholder against its
// arguments.
constexpr Wording kTyped{
    "subscribe_virtual:", "Reusing virtual subscription for '{}' on device '{}' (ref_count={})",
    "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, after lock)",
    "Created virtual subscription for '{}' on device '{}'"};
// Used when a topic is subscribed without a type check, which includes topics taken as inputs of
// other virtual topics.
constexpr Wording kUntyped{
    "subscribe_virtual_untyped_inner:",
    "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, recursive)",
    "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, double-check recursive)",
    "Created virtual subscription for '{}' on device '{}' (recursive)"};

}  // namespace

// Removes the entry only if it still carries the caller's `closed` flag. The flag's pointer serves
// as the entry's identity: a late end report from an earlier forwarder must not remove the entry
// that has since taken the same device and topic.
void SubscriptionHub::Ops::retire_virtual(SubscriptionHub& hub, std::string_view device,
                                          std::string_view topic, const ClosedFlag& closed) {
  std::unique_ptr<VirtualSubscriptionEntry> removed;
  {
    std::unique_lock lock(hub.impl_->virtual_mutex);
    auto it = hub.impl_->virtuals.find(key_of(device, topic));
    if (it == hub.impl_->virtuals.end() || it->second->closed != closed) return;
    // Set before the entry leaves the map, because receivers already handed out share this flag
    // and learn from it that their subscription is over.
    it->second->closed->store(true);
    removed = std::move(it->second);
    hub.impl_->virtuals.erase(it);
    for (auto& t : removed->member_tasks) t.abort();
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                 "Virtual subscription for '{}' on device '{}' ended; entry removed", topic,
                 device);
  // Runs after `virtual_mutex` is released and takes ownership of the removed entry, so giving
  // back its inputs does not happen under the registry lock.
  give_back_held(hub, std::move(removed), topic);
}

std::optional<HubReceiver> SubscriptionHub::Ops::reuse_virtual(SubscriptionHub& hub,
                                                               std::string_view device,
                                                               std::string_view topic,
                                                               std::string_view wording) {
  // A shared lock is enough because the count is atomic. Removal needs the exclusive lock, so the
  // entry cannot vanish between the lookup and the increment.
  std::shared_lock lock(hub.impl_->virtual_mutex);
  auto it = hub.impl_->virtuals.find(key_of(device, topic));
  // A closed entry counts as absent: the caller goes on to create a new one, which replaces it in
  // `register_virtual`.
  if (it == hub.impl_->virtuals.end() || it->second->closed->load()) return std::nullopt;
  auto& entry = *it->second;
  // `fetch_add` returns the old value, so the logged count includes this subscriber: with 2
  // before, it logs 3.
  const std::uint64_t count = entry.ref_count.fetch_add(1) + 1;
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, fmt::runtime(wording), topic, device, count);
  return share(entry.sender, 0, entry.closed);
}

// Tries to feed the topic straight from the fanout of its root stream. An empty optional means
// that this way does not apply and the caller should use the handler; an error means the root is
// gone and creation must fail; a receiver means the topic is attached.
std::optional<Result<HubMessageReceiver, SdkError>> SubscriptionHub::Ops::attach_root_stream_fanout(
    SubscriptionHub& hub, std::string_view device, std::string_view topic,
    std::uint8_t device_class, const std::vector<HeldSubscription>& acquired,
    const ClosedFlag& closed) {
  auto route = hub.catalog_->root_stream(device_class, topic);
  if (!route) return std::nullopt;
  // The root must be among the inputs already acquired, since its `closed` flag is needed below to
  // recognise the exact root subscription this topic holds.
  const HeldSubscription* input = nullptr;
  for (const auto& dep : acquired) {
    if (dep.path == route->root) {
      input = &dep;
      break;
    }
  }
  if (input == nullptr) return std::nullopt;
  std::shared_ptr<RootStreamFanout> fanout;
  ClosedFlag root_closed;
  {
    std::shared_lock lock(hub.impl_->real_mutex);
    auto it = hub.impl_->real.find(key_of(device, route->root));
    // An entry with another flag is a newer subscription under the same key, not the one acquired
    // for this topic, so it is treated like a missing one.
    if (it == hub.impl_->real.end() || it->second->closed != input->closed) {
      return Result<HubMessageReceiver, SdkError>(fail(SdkError::disconnected()));
    }
    if (!it->second->fanout) return std::nullopt;
    // Copying the shared pointer keeps the fanout alive once `real_mutex` is released; the two
    // locks are not held together here.
    fanout = it->second->fanout;
    root_closed = it->second->closed;
  }
  std::lock_guard lock(fanout->mutex);
  // The root may have closed between the two locks. Checking again under the fanout's mutex keeps
  // an output from being added to a root already marked closed.
  if (root_closed->load()) {
    return Result<HubMessageReceiver, SdkError>(fail(SdkError::disconnected()));
  }
  auto [sender, receiver] = make_broadcast<HubMessage>(kFanoutChannelCapacity);
  // An output left under the same topic is replaced. The new one carries the flag that the virtual
  // entry will get, tying the two together.
  fanout->outputs.insert_or_assign(std::string(topic), FanoutOutput{std::move(sender), closed});
  return Result<HubMessageReceiver, SdkError>(std::move(receiver));
}

// Nothing here fails the creation. An optional input that is not advertised or cannot be read
// leaves no key in `params`, so a handler has to cope with its absence.
void SubscriptionHub::Ops::resolve_optional_dependencies(SubscriptionHub& hub,
                                                         std::string_view device, HubClient& client,
                                                         const VirtualResourceSpec& spec,
                                                         VirtualHandlerParams& params) {
  for (std::string_view input : spec.optional_inputs) {
    bool advertised = false;
    {
      // The lock covers the lookup only, so the device request below does not run under
      // `devices_mutex`. A device unregistered in the meantime reads as not advertising the input.
      std::shared_lock lock(hub.impl_->devices_mutex);
      auto it = hub.impl_->devices.find(device);
      advertised =
          it != hub.impl_->devices.end() && it->second.real_resources.contains(std::string(input));
    }
    if (!advertised) {
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Optional dependency '{}' of '{}' is not a real resource advertised by "
                     "device '{}' (only device resources are supported as optional "
                     "dependencies); skipping",
                     input, spec.name, device);
      continue;
    }
    auto value = client.get_resource_raw(input);
    if (!value) {
      OVIX_LOG_INFO(kSubscriptionHubTarget,
                    "Optional dependency '{}' of '{}' unavailable on device '{}': {}", input,
                    spec.name, device, value.error().message());
      continue;
    }
    params[std::string(input)] = std::move(*value);
  }
}

// Runs before any input is taken, so a failure here has nothing to give back. Only required inputs
// are checked; each must be advertised by the device or be a virtual resource of its class.
Result<void, SdkError> SubscriptionHub::Ops::check_dependencies(
    SubscriptionHub& hub, std::string_view device, std::string_view topic,
    std::uint8_t device_class, const VirtualResourceSpec& spec, const Wording& wording) {
  std::shared_lock lock(hub.impl_->devices_mutex);
  auto it = hub.impl_->devices.find(device);
  if (it == hub.impl_->devices.end()) {
    OVIX_LOG_ERROR(kSubscriptionHubTarget, "{} device '{}' not registered during dependency check",
                   wording.prefix, device);
    return fail(SdkError::internal(not_registered(device)));
  }
  for (std::string_view input : spec.inputs) {
    if (!it->second.real_resources.contains(std::string(input)) &&
        !hub.class_has_virtual_resource(device_class, input)) {
      return fail(SdkError::dependency_not_met(std::string(topic), std::string(input)));
    }
  }
  return {};
}

// Returns a copy so that the caller can loop over inputs and subscribe without holding
// `devices_mutex`.
std::unordered_set<std::string> SubscriptionHub::Ops::real_topics_of(SubscriptionHub& hub,
                                                                     std::string_view device) {
  std::shared_lock lock(hub.impl_->devices_mutex);
  auto it = hub.impl_->devices.find(device);
  if (it == hub.impl_->devices.end()) return {};
  return it->second.real_topics;
}

// Sorts each required input into a stream or a one-time value, in the order the spec lists them.
// On failure it releases what it had acquired itself, so the caller must not release again.
Result<void, SdkError> SubscriptionHub::Ops::acquire_inputs(
    SubscriptionHub& hub, std::string_view device, std::uint8_t device_class,
    const VirtualResourceSpec& spec, HubClient& client, Visited* visited, Inputs& in) {
  const std::unordered_set<std::string> real_topics = real_topics_of(hub, device);
  auto failed = [&](SdkError error) -> Result<void, SdkError> {
    release_all(hub, device, in.acquired);
    return fail(std::move(error));
  };
  for (std::string_view input : spec.inputs) {
    std::optional<Result<HubReceiver, SdkError>> sub;
    // The order of the cases decides for a name that fits several: a real topic wins over a
    // parameter, a parameter over another virtual resource, and anything left is read once from
    // the device.
    if (real_topics.contains(std::string(input))) {
      sub = hub.subscribe_real(device, input, client);
    } else if (hub.is_virtual_parameter(device_class, input)) {
      auto store = hub.sdk_param_store(device);
      if (!store) return failed(SdkError::internal(not_registered(device)));
      in.params[std::string(input)] = param_bytes(*store, input);
      continue;
    } else if (hub.class_has_virtual_resource(device_class, input)) {
      // With a `visited` set the nested call extends the current chain, so cycles are noticed.
      // Without one, as in a typed subscription, a new chain starts at this input, and a cycle
      // back to the outer topic is caught one round later.
      if (visited != nullptr) {
        sub = hub.subscribe_virtual_untyped_inner(device, input, client, *visited);
      } else {
        sub = hub.subscribe_virtual_untyped(device, input, client);
      }
    } else {
      auto value = client.get_resource_raw(input);
      if (!value) return failed(from_client_error(std::move(value.error())));
      in.params[std::string(input)] = std::move(*value);
      continue;
    }
    if (!*sub) return failed(std::move(sub->error()));
    // Recorded only after the subscription succeeded, so `release_all` gives back exactly the
    // counts that were taken.
    in.acquired.push_back({std::string(input), (*sub)->closed});
    // The first stream becomes the handler's input; later ones are only kept open. With inputs
    // topic x, parameter p, topic y, x becomes `primary`, p goes into `params` and y into `held`.
    if (!in.primary) {
      in.primary.emplace(std::move((*sub)->receiver));
    } else {
      in.held.push_back(held(std::move((*sub)->receiver)));
    }
  }
  return {};
}

// Puts a forwarder between `source` and the shared channel, then publishes the entry. The first
// subscriber's receiver exists before the forwarder starts, so it misses none of the forwarded
// messages.
HubReceiver SubscriptionHub::Ops::register_virtual(SubscriptionHub& hub, std::string_view device,
                                                   std::string_view topic,
                                                   HubMessageReceiver source, Inputs& in,
                                                   ClosedFlag closed, const Wording& wording) {
  auto [sender, receiver] = make_broadcast<HubMessage>(kHubChannelCapacity);
  auto entry = std::make_unique<VirtualSubscriptionEntry>(sender);
  // The forwarder starts before its entry is in the map and may end at once. This flag, shared
  // with the end callback, lets the check after the insertion notice that.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  entry->task = spawn_on_hub_runtime(
      device, std::string(topic), std::move(source), sender,
      end_callback(hub, false, std::string(device), std::string(topic), closed, ended));
  // From here on the entry owns the acquired inputs, and they are given back when it is retired.
  entry->dependencies = std::move(in.acquired);
  entry->device = std::string(device);
  entry->held_receivers = std::move(in.held);
  entry->closed = closed;
  std::unique_ptr<VirtualSubscriptionEntry> replaced;
  {
    std::unique_lock lock(hub.impl_->virtual_mutex);
    auto it = hub.impl_->virtuals.find(key_of(device, topic));
    if (it != hub.impl_->virtuals.end()) {
      // An entry can still be here because `reuse_virtual` passes over closed ones. It is swapped
      // out under the lock and destroyed only after the lock is released.
      replaced = std::exchange(it->second, std::move(entry));
    } else {
      hub.impl_->virtuals.emplace(HubKey(device, topic), std::move(entry));
    }
  }
  replaced.reset();
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, fmt::runtime(wording.created), topic, device);
  // A forwarder that ended before the entry was in the registry could not retire it.
  if (ended->load()) retire_virtual(hub, device, topic, closed);
  // If the forwarder has already ended, this still returns a receiver and not an error; its
  // `closed` flag is then already true.
  return HubReceiver{std::move(receiver), 0, std::move(closed)};
}

// Expects `creation_lock` to be held, as `get_or_create_virtual` does. The checks that need no
// cleanup come first, then the inputs, then the source, and the entry is registered last, so a
// failed creation leaves none in the map.
Result<HubReceiver, SdkError> SubscriptionHub::Ops::create_virtual(
    SubscriptionHub& hub, std::string_view device, std::string_view topic,
    std::uint8_t device_class, const VirtualResourceSpec& spec, HubClient& client, Visited* visited,
    const Wording& wording) {
  if (auto checked = check_dependencies(hub, device, topic, device_class, spec, wording);
      !checked) {
    return fail(std::move(checked.error()));
  }
  // Looked up before any input is taken, and required even if the topic ends up fed by the root's
  // fanout.
  VirtualHandlerSpawnFn handler = hub.catalog_->handler(device_class, spec.name);
  if (!handler) {
    return fail(SdkError::internal(fmt::format("No handler for virtual resource '{}'", topic)));
  }
  Inputs in;
  if (auto taken = acquire_inputs(hub, device, device_class, spec, client, visited, in); !taken) {
    return fail(std::move(taken.error()));
  }
  // Every failure from here on gives back every taken input, first to last.
  auto failed = [&](SdkError error) -> Result<HubReceiver, SdkError> {
    release_all(hub, device, in.acquired);
    return fail(std::move(error));
  };
  resolve_optional_dependencies(hub, device, client, spec, in.params);
  if (!in.primary) {
    // No stream input: the handler sees a closed, empty stream.
    auto [placeholder_tx, placeholder_rx] = make_broadcast<HubMessage>(1);
    // The placeholder's sender dies at the end of this block, which is what closes the stream for
    // the handler.
    in.primary.emplace(std::move(placeholder_rx));
  }
  // Checked although `check_dependencies` found the device: that lock was released long before,
  // and the device may have been unregistered since.
  auto store = hub.sdk_param_store(device);
  if (!store) {
    OVIX_LOG_ERROR(kSubscriptionHubTarget,
                   "{} device '{}' not registered when getting sdk_param_store", wording.prefix,
                   device);
    return failed(SdkError::internal(not_registered(device)));
  }
  // Made before the attachment because the fanout's output and the registry entry must share one
  // flag.
  ClosedFlag closed = make_closed_flag();
  auto attached = attach_root_stream_fanout(hub, device, topic, device_class, in.acquired, closed);
  std::optional<Result<HubMessageReceiver, SdkError>> source;
  if (attached) {
    source = std::move(*attached);
  } else {
    // Only this path consumes `primary`. For an attached topic that receiver is dropped when this
    // function returns, while the root's count stays in `in.acquired` and moves into the entry.
    source = handler(std::move(*in.primary), std::move(store), std::move(in.params), hub_runtime());
  }
  if (!*source) return failed(std::move(source->error()));
  return register_virtual(hub, device, topic, std::move(**source), in, std::move(closed), wording);
}

// Looks twice. The first look lets subscribers of an existing topic through without waiting for
// creations in progress.
Result<HubReceiver, SdkError> SubscriptionHub::Ops::get_or_create_virtual(
    SubscriptionHub& hub, std::string_view device, std::string_view topic,
    std::uint8_t device_class, const VirtualResourceSpec& spec, HubClient& client, Visited* visited,
    const Wording& wording) {
  if (auto reused = reuse_virtual(hub, device, topic, wording.reuse_first)) {
    return std::move(*reused);
  }
  // Held for the whole creation, so two callers cannot build the same topic. Virtual inputs come
  // back through here on the same thread with the lock already held, so it must be one that its
  // owner can take again.
  std::lock_guard creation(hub.impl_->creation_lock);
  // Another thread may have created the topic during the wait: if A and B both miss it at first, A
  // creates it and B finds it here and adds itself to the count.
  if (auto reused = reuse_virtual(hub, device, topic, wording.reuse_second)) {
    return std::move(*reused);
  }
  return create_virtual(hub, device, topic, device_class, spec, client, visited, wording);
}

// --- virtual topics ------------------------------------------------------------------------------

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_untyped(std::string_view device,
                                                                         std::string_view topic,
                                                                         HubClient& client) {
  // A fresh set per outer call: it describes one chain of nested subscriptions and is not shared
  // between threads.
  std::unordered_set<std::string> visited;
  return subscribe_virtual_untyped_inner(device, topic, client, visited);
}

// `visited` holds the topics on the current chain, not all topics seen. If a needs b and c, and
// both need d, then d is removed after b is done and may be entered again under c; only a topic
// that reaches itself is refused.
Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_untyped_inner(
    std::string_view device, std::string_view topic, HubClient& client,
    std::unordered_set<std::string>& visited) {
  const std::string key(topic);
  // Tested before the guard below exists, so refusing a repeated topic does not erase the mark set
  // by the outer call.
  if (!visited.insert(key).second) {
    return fail(SdkError::internal(
        fmt::format("Circular dependency detected: '{}' depends on itself", topic)));
  }
  // Removes the mark on each way out, errors included. It refers to `key`, which therefore has to
  // be declared before it and outlive it.
  struct Unvisit {
    std::unordered_set<std::string>& set;
    const std::string& key;
    ~Unvisit() { set.erase(key); }
  } unvisit{visited, key};

  auto cls = device_class(device);
  if (!cls) return fail(std::move(cls.error()));
  const VirtualResourceSpec* spec = catalog_->find(*cls, topic);
  if (spec == nullptr) return fail(SdkError::path_not_found(std::string(topic)));
  return Ops::get_or_create_virtual(*this, device, topic, *cls, *spec, client, &visited, kUntyped);
}

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_checked(std::string_view device,
                                                                         std::string_view topic,
                                                                         HubClient& client,
                                                                         std::uint16_t schema_id,
                                                                         TypeNameFn type_name) {
  auto cls = device_class(device);
  if (!cls) return fail(std::move(cls.error()));
  const VirtualResourceSpec* spec = catalog_->find(*cls, topic);
  if (spec == nullptr) return fail(SdkError::path_not_found(std::string(topic)));
  // `type_name` is called only on a mismatch, to word the error.
  if (spec->value_schema_id() != schema_id) {
    return fail(SdkError::internal(fmt::format("Type mismatch for '{}': expected {}, got {}", topic,
                                               core::schema_type_name(spec->value_schema_id()),
                                               type_name())));
  }
  // Only this typed entry point asks for subscribe access. The untyped path skips the check, so a
  // virtual resource that cannot be subscribed to directly can still serve as an input of another.
  if (!spec->can_sub()) {
    return fail(
        SdkError::internal(fmt::format("Virtual resource '{}' is not subscribable", topic)));
  }
  return Ops::get_or_create_virtual(*this, device, topic, *cls, *spec, client, nullptr, kTyped);
}

}  // namespace ovix::sdk
