#pragma once

// The hub's registries and entries (internal to the hub; its tests read them too).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sdk/subscription_hub/forwarders.hpp"
#include "sdk/subscription_hub/hub_task.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

/// Hashes texts and pairs of texts with a per-process random key; looks up by views.
struct HubKeyHash {
  using is_transparent = void;
  static std::size_t seed();
  std::size_t operator()(std::string_view a) const;
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const;
  std::size_t operator()(const std::pair<std::string, std::string>& k) const {
    return (*this)(std::pair<std::string_view, std::string_view>(k.first, k.second));
  }
};

struct HubKeyEqual {
  using is_transparent = void;
  bool operator()(const std::pair<std::string_view, std::string_view>& a,
                  const std::pair<std::string_view, std::string_view>& b) const {
    return a == b;
  }
};

using HubKey = std::pair<std::string, std::string>;
using HubKeyView = std::pair<std::string_view, std::string_view>;

struct HubDeviceEntry {
  std::unordered_set<std::string> real_topics;
  std::unordered_set<std::string> real_resources;
  std::shared_ptr<SdkParamStore> param_store;
  std::shared_ptr<HubClient> device;
  std::uint8_t device_class = 0;
};

/// One link's feed of a real entry: the task that forwards the device stream of one link holds
/// it, and so does the entry while that link feeds it.
struct RealFeed {
  /// The entry waits for the device's next link: the device was held while this link fed it
  /// (`hold_device`), or its stream ended while the device was held.
  std::atomic<bool> waiting{false};
  /// A later link feeds the entry now: the end of this link's stream leaves the entry alone.
  std::atomic<bool> replaced{false};
  /// The turns of the entry's links, shared by the feeds of all of them.
  std::shared_ptr<FeedHandover> handover = std::make_shared<FeedHandover>();
};

struct RealSubscriptionEntry {
  explicit RealSubscriptionEntry(HubSender s) : sender(std::move(s)) {}
  std::shared_ptr<RootStreamFanout> fanout;
  std::shared_ptr<RealFeed> feed = std::make_shared<RealFeed>();
  HubSender sender;
  HubTask task;
  std::atomic<std::uint64_t> ref_count{1};
  ClosedFlag closed;
  std::uint16_t stream_id = 0;
  std::optional<std::uint16_t> rate;
};

/// A subscription held by a virtual entry: its path and the closed flag of its instance.
struct HeldSubscription {
  std::string path;
  ClosedFlag closed;
};

/// A member of a device-independent entry: the per-device subscription merged.
struct GlobalMember {
  std::string device;
  std::string topic;
  ClosedFlag closed;
};

struct VirtualSubscriptionEntry {
  explicit VirtualSubscriptionEntry(HubSender s) : sender(std::move(s)) {}
  std::vector<HubTask> member_tasks;
  std::vector<HeldSubscription> dependencies;
  std::string device;
  std::vector<GlobalMember> members;
  std::vector<HubMessageReceiver> held_receivers;
  HubSender sender;
  HubTask task;
  std::atomic<std::uint64_t> ref_count{1};
  ClosedFlag closed;
};

using DeviceMap = std::unordered_map<std::string, HubDeviceEntry, HubKeyHash, std::equal_to<>>;
using RealMap =
    std::unordered_map<HubKey, std::unique_ptr<RealSubscriptionEntry>, HubKeyHash, HubKeyEqual>;
using VirtualMap =
    std::unordered_map<HubKey, std::unique_ptr<VirtualSubscriptionEntry>, HubKeyHash, HubKeyEqual>;

struct SubscriptionHub::Impl {
  mutable std::shared_mutex devices_mutex;
  DeviceMap devices;
  mutable std::shared_mutex real_mutex;
  RealMap real;
  mutable std::shared_mutex virtual_mutex;
  VirtualMap virtuals;
  std::recursive_mutex creation_lock;
  /// Devices whose link is being replaced (`hold_device`). Taken before `real_mutex` where both
  /// are held.
  mutable std::mutex held_mutex;
  std::unordered_set<std::string> held;
};

/// The error text for a device the hub has no entry for.
std::string not_registered(std::string_view device);

}  // namespace ovix::sdk
