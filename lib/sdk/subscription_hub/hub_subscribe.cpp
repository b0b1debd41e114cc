// The hub's subscription paths: real streams, virtual topics, device-independent topics,
// release and rates.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sstream>

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "core/schema/ids.hpp"
#include "sdk/client_error.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/toml_writer.hpp"
#include "sdk/subscription_hub/hub_registries.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

namespace {

using base::channel::make_broadcast;

// Hands out receivers of shared broadcast channels, with one registry entry per device and path
// and a reference count on it. A real entry is fed by a task forwarding a device stream; a virtual
// entry subscribes to its inputs through the same hub, so entries hold references on one another
// and return them when they go. An entry's closed flag is also its identity: releases and end
// callbacks compare its address, so a late one cannot touch a successor. Creation of virtual
// entries runs under the creation lock, taken before the registry locks, while racing real
// subscriptions are settled at insertion. Calls to the device are made with no registry locked.
HubKeyView key_of(std::string_view a, std::string_view b) { return {a, b}; }

// The caller adds its reference to the entry first and still holds the registry lock, because the
// sender belongs to the entry.
HubReceiver share(const HubSender& sender, std::uint16_t stream_id, const ClosedFlag& closed) {
  return HubReceiver{sender.subscribe(), stream_id, closed};
}

// A receiver held only so that its channel keeps one, never read: it relays each message to
// nothing, so the channel keeps none for it (a held receiver that took nothing would keep the
// channel's last `kHubChannelCapacity` messages for as long as the entry lives).
HubMessageReceiver held(HubMessageReceiver receiver) {
  receiver.relay([](const base::channel::RecvResult<HubMessage>&) {});
  return receiver;
}

// The TOML text of a stored parameter value, as UTF-8 bytes; empty when not stored.
std::vector<std::uint8_t> param_bytes(const SdkParamStore& store, std::string_view key) {
  auto node = store.lookup(key);
  if (!node) return {};
  // Strings take their own path through toml_basic_string, while other values are printed by the
  // stream operator; an integer 5 becomes the single byte '5'.
  if (const auto* text = node->as_string()) {
    const std::string quoted = toml_basic_string(text->get());
    return {quoted.begin(), quoted.end()};
  }
  std::ostringstream out;
  node->visit([&out](const auto& value) { out << value; });
  const std::string text = out.str();
  return {text.begin(), text.end()};
}

// How one creation path words its log lines.
struct Wording {
  std::string_view prefix;        // "subscribe_virtual:" or "subscribe_virtual_untyped_inner:"
  std::string_view reuse_first;   // the reuse line after the first lookup
  std::string_view reuse_second;  // after the creation lock
  std::string_view created;       // the creation line
};

// These texts reach the logger through fmt::runtime, so the compiler does not check them. The
// reuse lines are given topic, device and count, the creation line topic and device; a text with
// more placeholders than that would throw when it is formatted.
constexpr Wording kTyped{
    "subscribe_virtual:", "Reusing virtual subscription for '{}' on device '{}' (ref_count={})",
    "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, after lock)",
    "Created virtual subscription for '{}' on device '{}'"};
constexpr Wording kUntyped{
    "subscribe_virtual_untyped_inner:",
    "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, recursive)",
    "Reusing virtual subscription for '{}' on device '{}' (ref_count={}, double-check recursive)",
    "Created virtual subscription for '{}' on device '{}' (recursive)"};

}  // namespace

/// The steps the subscription paths share.
struct SubscriptionHub::Ops {
  using Visited = std::unordered_set<std::string>;

  // --- ends of tasks -----------------------------------------------------------------------

  // A real stream that ended by itself: its entry leaves the registry and its sender goes.
  static void retire_real(SubscriptionHub& hub, std::string_view device, std::string_view path,
                          const ClosedFlag& closed) {
    // Declared outside the locked block so that the entry is destroyed after the registry is
    // unlocked.
    std::unique_ptr<RealSubscriptionEntry> removed;
    {
      std::unique_lock lock(hub.impl_->real_mutex);
      auto it = hub.impl_->real.find(key_of(device, path));
      // A missing entry or another flag means the ended stream was already released or replaced.
      // This also makes a second call for the same instance harmless, which the creators rely on
      // when both they and the callback retire it.
      if (it == hub.impl_->real.end() || it->second->closed != closed) return;
      it->second->closed->store(true);
      removed = std::move(it->second);
      hub.impl_->real.erase(it);
    }
    OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                   "Subscription for '{}' on device '{}' ended; entry removed", path, device);
    if (removed->fanout) close_root_stream_fanout(*removed->fanout);
  }

  // A virtual topic whose forwarder ended by itself: marked closed and removed under the write
  // lock, then the references it held are given back.
  static void retire_virtual(SubscriptionHub& hub, std::string_view device, std::string_view topic,
                             const ClosedFlag& closed) {
    std::unique_ptr<VirtualSubscriptionEntry> removed;
    {
      std::unique_lock lock(hub.impl_->virtual_mutex);
      auto it = hub.impl_->virtuals.find(key_of(device, topic));
      if (it == hub.impl_->virtuals.end() || it->second->closed != closed) return;
      it->second->closed->store(true);
      removed = std::move(it->second);
      hub.impl_->virtuals.erase(it);
      for (auto& t : removed->member_tasks) t.abort();
    }
    OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                   "Virtual subscription for '{}' on device '{}' ended; entry removed", topic,
                   device);
    // The registry must be unlocked by now, since giving back virtual inputs locks the same mutex
    // again.
    give_back_held(hub, std::move(removed), topic);
  }

  // The end callback of a task feeding the entry of (device, path) with `closed`. `ended` lets
  // the creator retire the entry itself when the task ended before the entry was inserted.
  static TaskEnd end_callback(SubscriptionHub& hub, bool real, std::string device, std::string path,
                              ClosedFlag closed, std::shared_ptr<std::atomic<bool>> ended) {
    // The hub owns the registry, its entries and their tasks, and the task owns this callback. A
    // strong pointer would close that circle and keep the hub alive, so the callback holds a weak
    // one.
    return [weak = hub.weak_from_this(), real, device = std::move(device), path = std::move(path),
            closed = std::move(closed), ended = std::move(ended)] {
      // Set before the registry is looked at. If the callback comes too early and finds no entry,
      // the creator, which reads this flag after inserting, sees true and retires the entry
      // itself; if the entry is already there, the callback removes it.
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

  // Whether the device's link is being replaced, asked by a real stream's task at its end.
  static std::function<bool()> held_check(SubscriptionHub& hub, std::string_view device) {
    return [weak = hub.weak_from_this(), device = std::string(device)] {
      auto hub = weak.lock();
      // A hub that is already gone counts as not holding the device, so the task has no next link
      // to wait for.
      return hub && hub->is_held(device);
    };
  }

  // The decoder of the root stream `path` of a device, when the device's class cuts derived
  // topics out of it.
  static std::unique_ptr<RootStreamDecoder> root_decoder(SubscriptionHub& hub,
                                                         std::string_view device,
                                                         std::string_view path) {
    // Without a store the device is not registered, and its stream is then forwarded with no
    // decoder.
    auto store = hub.sdk_param_store(device);
    if (!store) return nullptr;
    auto route = hub.catalog_->root_stream(store->device_class(), path);
    // The route of a derived topic names a different root; a decoder is made only when the path is
    // itself the root.
    if (!route || route->root != path || !route->make_decoder) return nullptr;
    return route->make_decoder(store);
  }

  // The statistics of a device stream (top-level paths only).
  static std::shared_ptr<StreamStats> stream_stats(std::string_view device, std::string_view path) {
    // "imu" gets statistics, while "imu_raw/palm" gets a null pointer and its messages are not
    // counted.
    if (path.find('/') != std::string_view::npos) return nullptr;
    return StreamStatsRegistry::global().open(device, path);
  }

  // --- release cascade ------------------------------------------------------------------------

  // Gives back what a removed virtual entry held: each member of a device-independent entry,
  // else each dependency (taking the topic's registration out of a root stream's fanout first).
  static void give_back_held(SubscriptionHub& hub, std::unique_ptr<VirtualSubscriptionEntry> entry,
                             std::string_view topic) {
    const std::string device = entry->device;
    const ClosedFlag closed = entry->closed;
    auto members = std::move(entry->members);
    auto dependencies = std::move(entry->dependencies);
    // Taken out above, the members and dependencies survive this reset, and so do the copied name
    // and flag that the steps below compare with.
    entry.reset();  // its sender and held receivers go first
    if (device == kGlobalDevice) {
      // A device-independent entry took its references from per-device virtual entries. It returns
      // those, and each of them gives back its own inputs when its count reaches 0.
      for (const auto& m : members) hub.release_virtual(m.device, m.topic, m.closed);
      return;
    }
    for (const auto& dep : dependencies) {
      std::shared_ptr<RootStreamFanout> fanout;
      {
        std::shared_lock lock(hub.impl_->real_mutex);
        auto it = hub.impl_->real.find(key_of(device, dep.path));
        // Only the instance this entry subscribed to is of interest; a later stream under the same
        // path has never held its output.
        if (it != hub.impl_->real.end() && it->second->closed == dep.closed) {
          fanout = it->second->fanout;
        }
      }
      if (fanout) {
        std::lock_guard lock(fanout->mutex);
        // A root that is already closed has its outputs closed along with it, so there is nothing
        // left to take out.
        if (!dep.closed->load() && !fanout->outputs.empty()) {
          auto it = fanout->outputs.find(std::string(topic));
          if (it != fanout->outputs.end() && it->second.closed == closed) {
            fanout->outputs.erase(it);
          }
        }
      }
      // The output was taken out first, so the root stream does not go on cutting out a topic that
      // nobody owns while other consumers keep it running.
      hub.release_subscription(device, dep.path, dep.closed);
    }
  }

  static void release_all(SubscriptionHub& hub, std::string_view device,
                          std::vector<HeldSubscription>& acquired) {
    for (const auto& dep : acquired) hub.release_subscription(device, dep.path, dep.closed);
    acquired.clear();
  }

  // --- virtual topics -------------------------------------------------------------------------

  // A live entry of (device, topic) with one more reference, or none.
  static std::optional<HubReceiver> reuse_virtual(SubscriptionHub& hub, std::string_view device,
                                                  std::string_view topic,
                                                  std::string_view wording) {
    // The shared lock is enough: the count is atomic, and a release needs the exclusive lock to
    // lower it and erase the entry. The entry found here therefore cannot disappear before its
    // count has gone up.
    std::shared_lock lock(hub.impl_->virtual_mutex);
    auto it = hub.impl_->virtuals.find(key_of(device, topic));
    if (it == hub.impl_->virtuals.end() || it->second->closed->load()) return std::nullopt;
    auto& entry = *it->second;
    const std::uint64_t count = entry.ref_count.fetch_add(1) + 1;
    OVIX_LOG_DEBUG(kSubscriptionHubTarget, fmt::runtime(wording), topic, device, count);
    // Virtual topics report stream id 0, as they have no device stream of their own.
    return share(entry.sender, 0, entry.closed);
  }

  // Not applicable (none), the derived channel of a root stream, or `Disconnected`.
  static std::optional<Result<HubMessageReceiver, SdkError>> attach_root_stream_fanout(
      SubscriptionHub& hub, std::string_view device, std::string_view topic,
      std::uint8_t device_class, const std::vector<HeldSubscription>& acquired,
      const ClosedFlag& closed) {
    auto route = hub.catalog_->root_stream(device_class, topic);
    if (!route) return std::nullopt;
    // The topic can be cut out of its root only when the root is among the inputs just taken; the
    // reference on that input keeps the root's entry registered.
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
      // The root may have ended or been replaced since it was taken. Attaching to a successor
      // would tie the topic to a stream it holds no reference on, so the answer is Disconnected.
      if (it == hub.impl_->real.end() || it->second->closed != input->closed) {
        return Result<HubMessageReceiver, SdkError>(fail(SdkError::disconnected()));
      }
      // A root entry without a fanout has no decoder, so the topic goes to its ordinary handler
      // instead.
      if (!it->second->fanout) return std::nullopt;
      fanout = it->second->fanout;
      root_closed = it->second->closed;
    }
    std::lock_guard lock(fanout->mutex);
    // The root can close between the registry lookup and this lock. The paths that remove a root
    // entry set the flag before they close the fanout, so the flag is asked again here, before an
    // output is added that nobody would close.
    if (root_closed->load()) {
      return Result<HubMessageReceiver, SdkError>(fail(SdkError::disconnected()));
    }
    auto [sender, receiver] = make_broadcast<HubMessage>(kFanoutChannelCapacity);
    // An output left under this name by an earlier instance is replaced. When that instance gives
    // back its inputs later, the flag stored with the output tells it that the new one is not its
    // own.
    fanout->outputs.insert_or_assign(std::string(topic), FanoutOutput{std::move(sender), closed});
    return Result<HubMessageReceiver, SdkError>(std::move(receiver));
  }

  static void resolve_optional_dependencies(SubscriptionHub& hub, std::string_view device,
                                            HubClient& client, const VirtualResourceSpec& spec,
                                            VirtualHandlerParams& params) {
    // An optional input never fails the subscription: one that is not advertised or cannot be read
    // is logged and left out of the parameters, and the handler has to cope with its absence.
    for (std::string_view input : spec.optional_inputs) {
      bool advertised = false;
      {
        // The lock covers only this lookup, so that the registry is not blocked while the device
        // is asked for the value below.
        std::shared_lock lock(hub.impl_->devices_mutex);
        auto it = hub.impl_->devices.find(device);
        advertised = it != hub.impl_->devices.end() &&
                     it->second.real_resources.contains(std::string(input));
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

  // Whether every input of `spec` is a resource of the device or a virtual resource of its
  // class; an unregistered device is `Internal`.
  static Result<void, SdkError> check_dependencies(SubscriptionHub& hub, std::string_view device,
                                                   std::string_view topic,
                                                   std::uint8_t device_class,
                                                   const VirtualResourceSpec& spec,
                                                   const Wording& wording) {
    std::shared_lock lock(hub.impl_->devices_mutex);
    auto it = hub.impl_->devices.find(device);
    if (it == hub.impl_->devices.end()) {
      OVIX_LOG_ERROR(kSubscriptionHubTarget,
                     "{} device '{}' not registered during dependency check", wording.prefix,
                     device);
      return fail(SdkError::internal(not_registered(device)));
    }
    // The check comes before the first subscription, so a failure here has nothing to give back.
    // It consults the resources and not the topics, while acquire_inputs chooses streams by the
    // topics; a device stream that is no virtual resource must therefore be listed in both sets to
    // be used as a stream.
    for (std::string_view input : spec.inputs) {
      if (!it->second.real_resources.contains(std::string(input)) &&
          !hub.class_has_virtual_resource(device_class, input)) {
        return fail(SdkError::dependency_not_met(std::string(topic), std::string(input)));
      }
    }
    return {};
  }

  // The device's subscribable resources (empty for a device gone meanwhile).
  static std::unordered_set<std::string> real_topics_of(SubscriptionHub& hub,
                                                        std::string_view device) {
    std::shared_lock lock(hub.impl_->devices_mutex);
    auto it = hub.impl_->devices.find(device);
    if (it == hub.impl_->devices.end()) return {};
    // Returned as a copy, so that the inputs can be subscribed without devices_mutex being held.
    return it->second.real_topics;
  }

  // What a virtual topic's inputs gave: the stream the handler reads (the first stream input),
  // the other streams' receivers held for the entry's life, the subscriptions taken (one
  // reference each) and the values of the inputs read once.
  struct Inputs {
    VirtualHandlerParams params;
    std::optional<HubMessageReceiver> primary;
    std::vector<HubMessageReceiver> held;
    std::vector<HeldSubscription> acquired;
  };

  // Takes each input of `spec` in order: a device stream, an SDK parameter, a virtual topic (on
  // the dependency path `visited`, or a fresh one) or a value read once. On a failure every
  // subscription taken so far is given back, first to last.
  static Result<void, SdkError> acquire_inputs(SubscriptionHub& hub, std::string_view device,
                                               std::uint8_t device_class,
                                               const VirtualResourceSpec& spec, HubClient& client,
                                               Visited* visited, Inputs& in) {
    const std::unordered_set<std::string> real_topics = real_topics_of(hub, device);
    auto failed = [&](SdkError error) -> Result<void, SdkError> {
      release_all(hub, device, in.acquired);
      return fail(std::move(error));
    };
    for (std::string_view input : spec.inputs) {
      std::optional<Result<HubReceiver, SdkError>> sub;
      // A device stream wins over a virtual topic of the same name. release_subscription asks the
      // real registry first as well, so what is taken here is given back to the right registry.
      if (real_topics.contains(std::string(input))) {
        sub = hub.subscribe_real(device, input, client);
      } else if (hub.is_virtual_parameter(device_class, input)) {
        auto store = hub.sdk_param_store(device);
        if (!store) return failed(SdkError::internal(not_registered(device)));
        // The parameter is read once, at creation. This copy stays as it is when the stored value
        // changes later.
        in.params[std::string(input)] = param_bytes(*store, input);
        continue;
      } else if (hub.class_has_virtual_resource(device_class, input)) {
        // With a dependency path the recursion passes it on, so a topic that comes round to itself
        // is found. Both calls run with the creation lock already held by this thread and take it
        // again, which is why it is a recursive mutex.
        if (visited != nullptr) {
          sub = hub.subscribe_virtual_untyped_inner(device, input, client, *visited);
        } else {
          sub = hub.subscribe_virtual_untyped(device, input, client);
        }
      } else {
        auto value = client.get_resource_raw(input);
        // The values read so far need no undoing; only the subscriptions in `acquired` do.
        if (!value) return failed(from_client_error(std::move(value.error())));
        in.params[std::string(input)] = std::move(*value);
        continue;
      }
      if (!*sub) return failed(std::move(sub->error()));
      // Recorded as soon as it succeeds, so that a later failure gives it back. With inputs a, b
      // and c, where c fails, a and then b are released.
      in.acquired.push_back({std::string(input), (*sub)->closed});
      if (!in.primary) {
        in.primary.emplace(std::move((*sub)->receiver));
      } else {
        // Streams after the first are not read by the handler, but a receiver is kept for each so
        // that their channels are not left without one.
        in.held.push_back(held(std::move((*sub)->receiver)));
      }
    }
    return {};
  }

  // Inserts the entry of (device, topic), replacing a closed one, and starts its forwarder
  // from `source` into a new channel; the consumer's share of it.
  static HubReceiver register_virtual(SubscriptionHub& hub, std::string_view device,
                                      std::string_view topic, HubMessageReceiver source, Inputs& in,
                                      ClosedFlag closed, const Wording& wording) {
    auto [sender, receiver] = make_broadcast<HubMessage>(kHubChannelCapacity);
    auto entry = std::make_unique<VirtualSubscriptionEntry>(sender);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The forwarder starts before the entry is in the registry, so that no other thread can find
    // an entry without its task. The price is that it may end too early for its callback, and the
    // ended flag covers that case.
    entry->task = spawn_on_hub_runtime(
        device, std::string(topic), std::move(source), sender,
        end_callback(hub, false, std::string(device), std::string(topic), closed, ended));
    entry->dependencies = std::move(in.acquired);
    entry->device = std::string(device);
    entry->held_receivers = std::move(in.held);
    entry->closed = closed;
    std::unique_ptr<VirtualSubscriptionEntry> replaced;
    {
      std::unique_lock lock(hub.impl_->virtual_mutex);
      auto it = hub.impl_->virtuals.find(key_of(device, topic));
      if (it != hub.impl_->virtuals.end()) {
        // The old entry is swapped out here and destroyed below, after the lock, because its task
        // and receivers go with it.
        replaced = std::exchange(it->second, std::move(entry));
      } else {
        hub.impl_->virtuals.emplace(HubKey(device, topic), std::move(entry));
      }
    }
    replaced.reset();
    OVIX_LOG_DEBUG(kSubscriptionHubTarget, fmt::runtime(wording.created), topic, device);
    // A forwarder that ended before the entry was in the registry could not retire it.
    if (ended->load()) retire_virtual(hub, device, topic, closed);
    return HubReceiver{std::move(receiver), 0, std::move(closed)};
  }

  // Creation of a virtual topic, with the creation lock held by the caller. `visited` is the
  // untyped path's dependency path (virtual inputs recurse with it); without it each virtual
  // input starts a fresh one.
  static Result<HubReceiver, SdkError> create_virtual(SubscriptionHub& hub, std::string_view device,
                                                      std::string_view topic,
                                                      std::uint8_t device_class,
                                                      const VirtualResourceSpec& spec,
                                                      HubClient& client, Visited* visited,
                                                      const Wording& wording) {
    // The checks that need no subscription come first, so that they can simply return; from
    // acquire_inputs on, a failure has references to give back.
    if (auto checked = check_dependencies(hub, device, topic, device_class, spec, wording);
        !checked) {
      return fail(std::move(checked.error()));
    }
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
      // The sending half is a local of this block and goes at its end, which is what closes the
      // stream the handler gets.
      in.primary.emplace(std::move(placeholder_rx));
    }
    // Asked again because the device can be unregistered while the inputs are being taken. The
    // references are held by then, so the error goes through `failed`.
    auto store = hub.sdk_param_store(device);
    if (!store) {
      OVIX_LOG_ERROR(kSubscriptionHubTarget,
                     "{} device '{}' not registered when getting sdk_param_store", wording.prefix,
                     device);
      return failed(SdkError::internal(not_registered(device)));
    }
    // Made before attaching, because the fanout output and the registry entry must carry the same
    // flag: give_back_held finds its output by comparing the two.
    ClosedFlag closed = make_closed_flag();
    auto attached =
        attach_root_stream_fanout(hub, device, topic, device_class, in.acquired, closed);
    std::optional<Result<HubMessageReceiver, SdkError>> source;
    // When the root's fanout supplies the topic, the handler is not started. The root's receiver
    // in `in` then stays unread and goes when this function returns, while the reference in
    // `acquired` keeps the root stream open.
    if (attached) {
      source = std::move(*attached);
    } else {
      source =
          handler(std::move(*in.primary), std::move(store), std::move(in.params), hub_runtime());
    }
    if (!*source) return failed(std::move(source->error()));
    return register_virtual(hub, device, topic, std::move(**source), in, std::move(closed),
                            wording);
  }

  // The reuse lookups and, under the creation lock, the creation.
  static Result<HubReceiver, SdkError> get_or_create_virtual(
      SubscriptionHub& hub, std::string_view device, std::string_view topic,
      std::uint8_t device_class, const VirtualResourceSpec& spec, HubClient& client,
      Visited* visited, const Wording& wording) {
    // This first lookup lets consumers of an existing topic in without waiting for a creation that
    // may be talking to a device.
    if (auto reused = reuse_virtual(hub, device, topic, wording.reuse_first)) {
      return std::move(*reused);
    }
    std::lock_guard creation(hub.impl_->creation_lock);
    // Another thread may have created the topic while this one waited for the lock. Without the
    // second lookup its entry would be replaced and its consumers cut off from the registry.
    if (auto reused = reuse_virtual(hub, device, topic, wording.reuse_second)) {
      return std::move(*reused);
    }
    return create_virtual(hub, device, topic, device_class, spec, client, visited, wording);
  }

  // The devices that provide `topic` as a global resource, with their connections.
  static std::vector<std::pair<std::string, std::shared_ptr<HubClient>>> global_providers(
      SubscriptionHub& hub, std::string_view topic) {
    std::vector<std::pair<std::string, std::shared_ptr<HubClient>>> found;
    // Names and connections are copied out, so the shared pointers keep the clients alive for the
    // subscriptions made after the lock has gone.
    std::shared_lock lock(hub.impl_->devices_mutex);
    for (const auto& [name, entry] : hub.impl_->devices) {
      const VirtualResourceSpec* spec = hub.catalog_->find(entry.device_class, topic);
      if (spec == nullptr || !spec->is_global()) continue;
      if (!entry.device) {
        OVIX_LOG_WARN(kSubscriptionHubTarget,
                      "subscribe_virtual_global: device '{}' has global resource '{}' but Device "
                      "handle not set (set_device not called)",
                      name, topic);
        // A device without a connection is passed over, and the topic is built from the others.
        continue;
      }
      found.emplace_back(name, entry.device);
    }
    return found;
  }

  static std::optional<HubReceiver> reuse_global(SubscriptionHub& hub, std::string_view topic,
                                                 std::string_view wording) {
    std::shared_lock lock(hub.impl_->virtual_mutex);
    // Device-independent entries live in the same map as the per-device ones, under kGlobalDevice
    // in place of a device name.
    auto it = hub.impl_->virtuals.find(key_of(kGlobalDevice, topic));
    if (it == hub.impl_->virtuals.end()) return std::nullopt;
    auto& entry = *it->second;
    const std::uint64_t count = entry.ref_count.fetch_add(1) + 1;
    OVIX_LOG_DEBUG(kSubscriptionHubTarget, fmt::runtime(wording), topic, count);
    return share(entry.sender, 0, entry.closed);
  }
};

// --- real streams ------------------------------------------------------------------------------

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_real(std::string_view device,
                                                              std::string_view path,
                                                              HubClient& client) {
  {
    // The quick path: an open stream gains one reference and the device is not contacted. The
    // count cannot drop to 0 in between, since a release needs the exclusive lock.
    std::shared_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    if (it != impl_->real.end() && !it->second->closed->load()) {
      auto& entry = *it->second;
      const std::uint64_t count = entry.ref_count.fetch_add(1) + 1;
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Reusing subscription for '{}' on device '{}' (stream_id={}, ref_count={})",
                     path, device, entry.stream_id, count);
      return share(entry.sender, entry.stream_id, entry.closed);
    }
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Creating new subscription for '{}' on device '{}'", path,
                 device);

  // Runs without a lock, as it is a request to the device. Two first subscribers can therefore
  // both open a stream; the insertion below keeps one and drops the other.
  auto stream = client.subscribe_resource_raw(path);
  if (!stream) {
    if (stream.error().kind() == client::ClientError::Kind::PathNotFound) {
      return fail(SdkError::path_not_found(std::string(path)));
    }
    return fail(from_client_error(std::move(stream.error())));
  }
  // Read now, because the stream is moved into the forwarding task below.
  const std::uint16_t stream_id = (*stream)->stream_id();
  auto [sender, receiver] = make_broadcast<HubMessage>(kHubChannelCapacity);
  ClosedFlag closed = make_closed_flag();
  std::unique_ptr<RootStreamDecoder> decoder = Ops::root_decoder(*this, device, path);
  std::shared_ptr<RootStreamFanout> fanout;
  // A null fanout marks a stream that is no root; attach_root_stream_fanout then leaves derived
  // topics to their handlers.
  if (decoder) fanout = std::make_shared<RootStreamFanout>();
  auto entry = std::make_unique<RealSubscriptionEntry>(sender);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The task gets the sender after the caller's receiver has been made from it, so a message
  // forwarded before the entry is registered has a receiver to go to.
  entry->task = HubTask::spawn(
      hub_runtime(),
      real_stream_forward_task(
          std::string(device), std::string(path), std::move(*stream), sender,
          Ops::stream_stats(device, path), closed, std::move(decoder), fanout,
          Ops::end_callback(*this, true, std::string(device), std::string(path), closed, ended),
          Ops::held_check(*this, device)));
  entry->fanout = fanout;
  entry->closed = closed;
  entry->stream_id = stream_id;

  std::unique_ptr<RealSubscriptionEntry> dropped;  // goes after the lock is released
  std::optional<HubReceiver> reused;
  {
    std::unique_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    if (it == impl_->real.end()) {
      // A newly opened stream is taken to deliver each message, so consecutive counters differ by
      // 1 until set_stream_rate sets another divisor. This also clears a divisor left by an
      // earlier stream of the same path.
      StreamStatsRegistry::global().set_divisor(device, path, 1);
      impl_->real.emplace(HubKey(device, path), std::move(entry));
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Created subscription for '{}' on device '{}' (stream_id={})", path, device,
                     stream_id);
    } else if (!it->second->closed->load()) {
      // Another caller registered first. This one stops its own forwarder and takes a reference on
      // the winner instead: after two racing callers the count is 2 on one entry, and the losing
      // stream goes with its task.
      entry->task.abort();
      auto& existing = *it->second;
      existing.ref_count.fetch_add(1);
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "Reusing subscription for '{}' on device '{}' (race resolved, stream_id={})",
                     path, device, existing.stream_id);
      reused = share(existing.sender, existing.stream_id, existing.closed);
      dropped = std::move(entry);
    } else {
      // An entry that is closed but still registered cannot be shared, so the new one takes its
      // place with a count of 1.
      dropped = std::exchange(it->second, std::move(entry));
      StreamStatsRegistry::global().set_divisor(device, path, 1);
    }
  }
  if (reused) return std::move(*reused);
  if (dropped) {
    // Topics cut out of the replaced stream would otherwise wait on outputs that nobody feeds, so
    // these are closed before the task is stopped.
    if (dropped->fanout) close_root_stream_fanout(*dropped->fanout);
    dropped->task.abort();
    dropped.reset();
  }
  // If the stream ended before the insertion, its callback found no entry and will not come again.
  // The entry is removed here, and the receiver returned below belongs to a stream that is already
  // closed.
  if (ended->load()) Ops::retire_real(*this, device, path, closed);
  return HubReceiver{std::move(receiver), stream_id, std::move(closed)};
}

// --- a replaced link ---------------------------------------------------------------------------

void SubscriptionHub::hold_device(std::string_view name) {
  std::lock_guard lock(impl_->held_mutex);
  // Holding a device twice has the effect of holding it once; the second call changes and logs
  // nothing.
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
    // Only a list is made under the lock, since opening the streams below means requests to the
    // device. Entries may come and go meanwhile, which is why each path travels with its flag.
    std::shared_lock lock(impl_->real_mutex);
    for (const auto& [key, entry] : impl_->real) {
      if (key.first == name && !entry->closed->load())
        paths.emplace_back(key.second, entry->closed);
    }
  }
  {
    std::lock_guard lock(impl_->held_mutex);
    // The hold ends before the first stream is opened. A new forwarder asks is_held when its
    // stream ends, and it must not be told to wait for a link that has already arrived.
    impl_->held.erase(std::string(name));
  }
  for (const auto& [path, closed] : paths) {
    // With a null client each path gets a Disconnected error without a request, so the entries are
    // retired one by one.
    auto stream = client ? client->subscribe_resource_raw(path)
                         : Result<std::unique_ptr<HubRawStream>, client::ClientError>(
                               fail(client::ClientError::disconnected()));
    if (!stream) {
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "Subscription '{}' on device '{}' cannot be opened on its new link: {}", path,
                    name, stream.error().message());
      // Nothing will feed this entry any more. Retiring it removes the entry and closes the
      // fanout; the remaining paths are still tried.
      Ops::retire_real(*this, name, path, closed);
      continue;
    }
    // A new decoder is needed because the old one was moved into the old link's task.
    std::unique_ptr<RootStreamDecoder> decoder = Ops::root_decoder(*this, name, path);
    std::optional<std::uint16_t> rate;
    bool placed = false;
    {
      std::unique_lock lock(impl_->real_mutex);
      auto it = impl_->real.find(key_of(name, path));
      // The entry may have been released or replaced while the stream was being opened; only the
      // same instance, still open, is fed again.
      if (it != impl_->real.end() && it->second->closed == closed && !closed->load()) {
        RealSubscriptionEntry& entry = *it->second;
        entry.task.abort();  // the old link's task, ended by now or for good
        auto ended = std::make_shared<std::atomic<bool>>(false);
        entry.stream_id = (*stream)->stream_id();
        // The new task writes to the entry's existing sender, fanout and flag. Receivers handed
        // out earlier therefore go on working across the change of link, and the reference count
        // is left as it is.
        entry.task = HubTask::spawn(
            hub_runtime(),
            real_stream_forward_task(
                std::string(name), path, std::move(*stream), entry.sender,
                Ops::stream_stats(name, path), closed, entry.fanout ? std::move(decoder) : nullptr,
                entry.fanout,
                Ops::end_callback(*this, true, std::string(name), path, closed, ended),
                Ops::held_check(*this, name)));
        // Copied under the lock, so that the request to the device below can be made without it.
        rate = entry.rate;
        placed = true;
      }
    }
    if (!placed) continue;  // given back meanwhile: the new stream goes with `stream`
    OVIX_LOG_INFO(kSubscriptionHubTarget,
                  "Subscription '{}' on device '{}' resumed on its new link", path, name);
    // The new link knows nothing of a rate chosen on the old one, so it is sent again. A failure
    // is only logged and the stream stays subscribed.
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
    // If the device was not held, or resume_device has already ended the hold, nothing may be torn
    // down.
    if (impl_->held.erase(std::string(name)) == 0) return;
  }
  bool registered = false;
  {
    // The mutexes are taken one after the other and never together, and unregister_device is
    // called with neither held.
    std::shared_lock lock(impl_->devices_mutex);
    registered = impl_->devices.contains(name);
  }
  OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Device '{}' no longer held", name);
  // A device that came back through another way keeps what it has; one that did not ends its
  // subscriptions, as its unregistration would have.
  if (!registered) unregister_device(name);
}

// --- virtual topics ------------------------------------------------------------------------------

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_untyped(std::string_view device,
                                                                         std::string_view topic,
                                                                         HubClient& client) {
  // Each outer subscription begins with an empty path; nested ones share it through the inner
  // function.
  std::unordered_set<std::string> visited;
  return subscribe_virtual_untyped_inner(device, topic, client, visited);
}

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_untyped_inner(
    std::string_view device, std::string_view topic, HubClient& client,
    std::unordered_set<std::string>& visited) {
  const std::string key(topic);
  // The set holds the chain of topics now being created, not each topic ever met. If x needs y and
  // y needs x, the set is {x, y} when x comes round again, the insertion fails and the recursion
  // stops with an error instead of running on without end.
  if (!visited.insert(key).second) {
    return fail(SdkError::internal(
        fmt::format("Circular dependency detected: '{}' depends on itself", topic)));
  }
  // Takes the topic off the chain on each way out below, so two branches may both use the same
  // input without being taken for a circle. It is declared after the check above on purpose: the
  // error return must not remove the mark of the outer call.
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
  // Compared before anything is created or counted, so a wrong type leaves no reference behind.
  // `type_name` is called only to word the error.
  if (spec->value_schema_id() != schema_id) {
    return fail(SdkError::internal(fmt::format("Type mismatch for '{}': expected {}, got {}", topic,
                                               core::schema_type_name(spec->value_schema_id()),
                                               type_name())));
  }
  if (!spec->can_sub()) {
    return fail(
        SdkError::internal(fmt::format("Virtual resource '{}' is not subscribable", topic)));
  }
  // No dependency path is passed, so each virtual input begins one of its own inside
  // acquire_inputs.
  return Ops::get_or_create_virtual(*this, device, topic, *cls, *spec, client, nullptr, kTyped);
}

// --- device-independent topics -------------------------------------------------------------------

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_global(std::string_view topic) {
  if (auto reused = Ops::reuse_global(
          *this, topic, "Reusing global virtual subscription for '{}' (ref_count={})")) {
    return std::move(*reused);
  }
  // Held until the merged entry is registered. The per-device subscriptions made below take the
  // same lock again on this thread.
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
  // The list of names is built only when the line will be written.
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
  for (const auto& [name, client] : providers) {
    // A device that fails is left out and the rest are merged: with three providers and one
    // failure the entry has two members. The whole call fails only when none succeeds.
    auto member = subscribe_virtual_untyped(name, topic, *client);
    if (!member) {
      OVIX_LOG_WARN(kSubscriptionHubTarget,
                    "subscribe_virtual_global: failed to create per-device subscription for '{}' "
                    "on device '{}', skipping: {}",
                    topic, name, member.error().message());
      last_error = std::move(member.error());
      continue;
    }
    // Each member stands for one reference on a per-device entry. The flag is kept with it so that
    // give_back_held returns it to that same instance.
    entry->members.push_back({name, std::string(topic), member->closed});
    // Each device has its own task, and they all write to the one sender, so the consumers read a
    // single merged stream.
    entry->member_tasks.push_back(HubTask::spawn(
        hub_runtime(),
        global_merge_forward_task(std::string(topic), name, std::move(member->receiver), sender)));
  }
  // The providers were not empty and each either became a member or set last_error, so the error
  // is present here.
  if (entry->members.empty()) return fail(std::move(*last_error));
  for (const auto& m : entry->members) {
    std::shared_lock lock(impl_->virtual_mutex);
    auto it = impl_->virtuals.find(key_of(m.device, m.topic));
    // A member that has ended meanwhile is no longer registered under its flag and is passed over.
    if (it != impl_->virtuals.end() && it->second->closed == m.closed) {
      entry->held_receivers.push_back(held(it->second->sender.subscribe()));
    }
  }
  entry->task =
      HubTask::spawn(hub_runtime(), global_subscription_monitor_task(std::string(topic), sender));
  // This name is what makes give_back_held release the members and not look for dependencies.
  entry->device = std::string(kGlobalDevice);
  ClosedFlag closed = make_closed_flag();
  entry->closed = closed;
  std::unique_ptr<VirtualSubscriptionEntry> replaced;
  {
    std::unique_lock lock(impl_->virtual_mutex);
    auto it = impl_->virtuals.find(key_of(kGlobalDevice, topic));
    if (it != impl_->virtuals.end()) {
      // The entry was filled completely before this point, so other threads never see one that is
      // half built.
      replaced = std::exchange(it->second, std::move(entry));
    } else {
      impl_->virtuals.emplace(HubKey(kGlobalDevice, topic), std::move(entry));
    }
  }
  replaced.reset();
  OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                 "Created global virtual subscription for '{}' (merged {} device(s))", topic,
                 providers.size());
  return HubReceiver{std::move(receiver), 0, std::move(closed)};
}

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_virtual_global_checked(
    std::string_view topic, std::uint16_t schema_id, TypeNameFn type_name) {
  // The schema is copied out so that the lock can be dropped: subscribe_virtual_global locks
  // devices_mutex again to collect the providers, and a shared mutex must not be taken twice by
  // one thread.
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
      if (found) break;
    }
  }
  if (!found) {
    OVIX_LOG_ERROR(kSubscriptionHubTarget,
                   "subscribe_virtual_global_typed: no connected device provides resource '{}'",
                   topic);
    return fail(SdkError::path_not_found(std::string(topic)));
  }
  // The type is settled before subscribing, so a mismatch leaves no reference to give back.
  if (*found != schema_id) {
    return fail(
        SdkError::internal(fmt::format("Type mismatch for global '{}': expected {}, got {}", topic,
                                       core::schema_type_name(*found), type_name())));
  }
  return subscribe_virtual_global(topic);
}

Result<HubReceiver, SdkError> SubscriptionHub::subscribe_contribution_checked(
    std::string_view device, std::string_view topic, HubClient& client, std::uint16_t schema_id,
    TypeNameFn type_name) {
  auto cls = device_class(device);
  if (!cls) return fail(std::move(cls.error()));
  const VirtualResourceSpec* spec = nullptr;
  // Only a global resource counts as a contribution. A topic of the same name that belongs to the
  // device alone ends as path not found.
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
  // Goes to the device's own entry of the topic, the same one the merged entry subscribes to, so
  // both share its reference count.
  return subscribe_virtual_checked(device, topic, client, schema_id, type_name);
}

// --- release -----------------------------------------------------------------------------------

void SubscriptionHub::release_subscription(std::string_view device, std::string_view path,
                                           const ClosedFlag& handle) {
  // Device-independent topics have no real stream, so the real registry is not asked.
  if (device == kGlobalDevice) {
    release_virtual(device, path, handle);
    return;
  }
  // The real registry first: a real stream of the pair shadows a virtual topic of that name.
  bool real_match = false;
  {
    std::shared_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    // With a null handle the name alone decides. With a handle, an entry that was replaced since
    // does not match, and the release moves on to the virtual registry.
    real_match = it != impl_->real.end() && (!handle || it->second->closed == handle);
  }
  if (!real_match) {
    bool virtual_held = false;
    {
      std::shared_lock lock(impl_->virtual_mutex);
      // Flags are not compared here; release_virtual does that under its own lock. This only
      // decides which registry the release belongs to.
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
    // Nothing is registered under the name. A path that is a virtual topic of the class still goes
    // to release_virtual, which logs the miss, while a plain path returns in silence.
    if (cls && class_has_virtual_resource(*cls, path)) release_virtual(device, path, handle);
    return;
  }

  std::unique_ptr<RealSubscriptionEntry> removed;
  {
    std::unique_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    // Between the shared lock above and this exclusive one another thread may have released or
    // replaced the entry, so the match is made again.
    if (it == impl_->real.end() || (handle && it->second->closed != handle)) return;
    auto& entry = *it->second;
    const std::uint64_t previous = entry.ref_count.fetch_sub(1);
    // The count was already 0, so there was no reference to give back. The subtraction is undone
    // under the same lock, and the entry stays as it was.
    if (previous == 0) {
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
    // A previous count of 2 leaves one consumer, and the stream runs on. A previous count of 1
    // means that this was the last.
    if (previous != 1) return;
    OVIX_LOG_DEBUG(kSubscriptionHubTarget, "Cleaning up subscription for topic '{}' on device '{}'",
                   path, device);
    // Marked closed before the entry leaves the map, so that holders of the flag, such as a topic
    // about to attach to the fanout, see the end.
    entry.closed->store(true);
    removed = std::move(it->second);
    impl_->real.erase(it);
  }
  // The derived topics lose their outputs first and the device stream's task is stopped after
  // that, both with the registry unlocked.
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
    // A release that names a device can still mean the merged topic. With a handle the flag
    // decides between the two entries; with a null one the per-device entry goes first if it
    // exists.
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
    // Only device-independent entries have member tasks; for the others this loop does nothing.
    for (auto& t : removed->member_tasks) t.abort();
  }
  // Called with virtual_mutex released, because the inputs may themselves be virtual and come back
  // through this function.
  Ops::give_back_held(*this, std::move(removed), path);
}

// --- rates
// -----------------------------------------------------------------------------------------

std::optional<std::string_view> rate_control_root(std::uint8_t device_class,
                                                  std::string_view topic) {
  // Maps a topic of a device class to the device stream whose rate decides its own. For class 2,
  // "joint_states" and "joint_diagnostics" both lead to "realtime_stream", so changing one changes
  // the other, while "imu" is its own root. A topic without a row has no rate control.
  struct Row {
    std::uint8_t cls;
    std::string_view topic;
    std::string_view root;
  };
  static constexpr Row kRows[] = {
      {1, "emf_poses", "emf_raw_data"},
      {1, "imu_raw/index", "imu_raw/index"},
      {1, "imu_raw/middle", "imu_raw/middle"},
      {1, "imu_raw/palm", "imu_raw/palm"},
      {1, "imu_raw/pinky", "imu_raw/pinky"},
      {1, "imu_raw/ring", "imu_raw/ring"},
      {1, "imu_raw/thumb", "imu_raw/thumb"},
      {1, "tactile", "tactile"},
      {1, "tactile_zones", "tactile_zones"},
      {2, "carry_count", "carry_count"},
      {2, "fingertip/index/data", "fingertip/index/data"},
      {2, "fingertip/middle/data", "fingertip/middle/data"},
      {2, "fingertip/pinky/data", "fingertip/pinky/data"},
      {2, "fingertip/ring/data", "fingertip/ring/data"},
      {2, "fingertip/thumb/data", "fingertip/thumb/data"},
      {2, "imu", "imu"},
      {2, "joint_diagnostics", "realtime_stream"},
      {2, "joint_states", "realtime_stream"},
  };
  for (const Row& row : kRows) {
    if (row.cls == device_class && row.topic == topic) return row.root;
  }
  return std::nullopt;
}

Result<std::uint16_t, SdkError> SubscriptionHub::set_stream_rate(std::string_view device,
                                                                 std::string_view topic,
                                                                 std::uint16_t hz) {
  // A merged topic is fed by several devices, so no single stream's rate could be set for it.
  if (device == kGlobalDevice) {
    return fail(SdkError::unsupported_operation(
        fmt::format("global topic '{}' does not support rate control", topic)));
  }
  std::uint8_t cls = 0;
  std::shared_ptr<HubClient> client;
  {
    std::shared_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(device);
    if (it == impl_->devices.end()) {
      lock.unlock();
      OVIX_LOG_ERROR(kSubscriptionHubTarget, "set_stream_rate: device '{}' not registered", device);
      return fail(SdkError::internal(not_registered(device)));
    }
    cls = it->second.device_class;
    // The shared pointer is copied so that the client outlives the lock; the requests to the
    // device below run without it.
    client = it->second.device;
  }
  auto root = rate_control_root(cls, topic);
  if (!root) {
    return fail(SdkError::unsupported_operation(
        fmt::format("'{}' is not a rate-control entry point", topic)));
  }
  if (!client) return fail(SdkError::device_not_found());
  auto caps = client->rate_capabilities();
  if (!caps) return fail(from_client_error(std::move(caps.error())));
  // The answer has two layers: the request may fail, or succeed and carry no list, which is
  // reported as firmware without rate control.
  if (!*caps) {
    return fail(SdkError::unsupported_operation(
        fmt::format("device '{}' runs firmware without rate control", device)));
  }
  std::optional<std::uint16_t> native;
  for (const auto& cap : **caps) {
    // The native rate is needed twice: its absence tells that this root cannot be changed, and its
    // value gives the divisor at the end.
    if (cap.path == *root) native = cap.native_hz;
  }
  if (!native) {
    return fail(SdkError::unsupported_operation(
        fmt::format("device '{}' cannot change the rate of '{}'", device, *root)));
  }
  {
    std::shared_lock lock(impl_->real_mutex);
    // The rate belongs to an open stream, so without an entry for the root the device is not
    // asked. For a derived topic it is the root's entry that counts, not the topic's own.
    if (!impl_->real.contains(key_of(device, *root))) {
      lock.unlock();
      OVIX_LOG_DEBUG(kSubscriptionHubTarget,
                     "set_stream_rate: root stream '{}' of '{}' has no active subscription on '{}'",
                     *root, topic, device);
      return fail(SdkError::stream_closed());
    }
  }
  auto applied = client->set_stream_rate(*root, hz);
  if (!applied) {
    const auto& error = applied.error();
    // The stream can close after the check above, since the lock is not held during the request.
    // The caller gets the same error as when it was missing from the start.
    if (error.kind() == client::ClientError::Kind::StreamNotFound) {
      return fail(SdkError::stream_closed());
    }
    if (error.kind() == client::ClientError::Kind::Unsupported) {
      return fail(SdkError::unsupported_operation(error.text()));
    }
    return fail(from_client_error(std::move(applied.error())));
  }
  {
    std::unique_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, *root));
    if (it != impl_->real.end()) {
      // The rate the device reports is kept so that resume_device can send it again on a new link.
      // A request of 0 clears it, and then nothing is sent again. The entry is looked up anew
      // because it may have gone during the request.
      it->second->rate = hz != 0 ? std::optional<std::uint16_t>(*applied) : std::nullopt;
    }
  }
  // Keeps the gap count right at a lower rate: with a native rate of 1000 and a request for 300
  // the divisor is 3, so counters that rise by 3 show no loss. A request of 0 brings it back to 1.
  StreamStatsRegistry::global().set_divisor(device, *root, divisor_from_rates(*native, hz));
  return *applied;
}

Result<std::optional<std::uint16_t>, SdkError> SubscriptionHub::current_stream_rate(
    std::string_view device, std::string_view path) const {
  std::uint8_t cls = 0;
  bool is_topic = false;
  bool is_resource = false;
  {
    std::shared_lock lock(impl_->devices_mutex);
    auto it = impl_->devices.find(device);
    if (it == impl_->devices.end()) return fail(SdkError::device_not_found());
    // What is needed is copied out, so that devices_mutex is free before real_mutex is taken.
    cls = it->second.device_class;
    is_topic = it->second.real_topics.contains(std::string(path));
    is_resource = it->second.real_resources.contains(std::string(path));
  }
  if (is_topic) {
    std::shared_lock lock(impl_->real_mutex);
    auto it = impl_->real.find(key_of(device, path));
    // No subscription is not an error: the result is a success with no value, the same as for an
    // open stream on which no rate has been set.
    if (it == impl_->real.end()) return std::optional<std::uint16_t>();
    return it->second->rate;
  }
  // Asked after the topics, so a device stream with the same name as a virtual topic answers with
  // its rate. The remaining cases differ only in the error, from virtual topic to plain resource
  // to unknown path.
  if (class_has_virtual_resource(cls, path)) {
    return fail(SdkError::unsupported_operation(fmt::format(
        "'{}' is a virtual topic; current rate is stored on its real device stream", path)));
  }
  if (is_resource) {
    return fail(SdkError::unsupported_operation(
        fmt::format("'{}' is not a subscribable real device stream", path)));
  }
  return fail(SdkError::path_not_found(std::string(path)));
}

}  // namespace ovix::sdk
