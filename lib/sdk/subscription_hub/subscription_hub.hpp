#pragma once

// The SDK's process-wide owner of shared subscriptions. Many consumers of one process may want
// the same device stream or the same SDK-computed topic at once: the hub opens the device
// stream once, runs the computing handlers once, gives every consumer its own receiver of a
// broadcast channel and tears everything down when the last consumer gives its reference back.
//
// Three registries, each behind its own reader-writer lock (an operation holds at most one of
// them at a time): the registered devices, the shared subscriptions to real device streams,
// and the virtual subscriptions (computed topics per device, and device-independent topics
// under the pseudo device "__global__"). A reentrant creation lock, taken before any registry
// lock, makes the creation of virtual subscriptions one at a time per process; a thread that
// creates a topic takes it again for the topic's virtual inputs. Forwarding tasks run on the
// hub runtime ("subscription-hub").
//
// Every successful subscribe hands out one reference, given back exactly once through
// `release_subscription` with the same device name, path and closed flag (the flag's identity
// names the instance of the subscription). `Subscription<T>` and `HubSubscription` do that.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/subscription_hub/hub_client.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk {

namespace testing {
struct HubAccess;  // the hub tests' view of the registries (testing/hub_access.hpp)
}

class SdkParamStore;
enum class HandSide;

/// Gives a value type's full name, for type-mismatch texts (made only when one is needed).
using TypeNameFn = std::string (*)();

/// The pseudo device name of device-independent subscriptions.
inline constexpr std::string_view kGlobalDevice = "__global__";
/// Capacity of every real-stream, virtual and merged channel.
inline constexpr std::size_t kHubChannelCapacity = 1024;
/// Capacity of a derived topic's channel fed by a root stream.
inline constexpr std::size_t kFanoutChannelCapacity = 256;

/// A consumer's share of a hub subscription: its own receiver, the device stream's id (0 for
/// virtual and device-independent topics) and the subscription's closed flag.
struct HubReceiver {
  HubMessageReceiver receiver;
  std::uint16_t stream_id = 0;
  ClosedFlag closed;
};

/// A row of `available_virtual_topics`.
struct VirtualTopicRow {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_sub = false;
  bool can_pub = false;
  bool is_global = false;
  bool last = false;  ///< always false here (the device handle's own rows use it)
  friend bool operator==(const VirtualTopicRow&, const VirtualTopicRow&) = default;
};

/// A row of `available_virtual_resources`.
struct VirtualResourceRow {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  bool last = false;  ///< always false here
  friend bool operator==(const VirtualResourceRow&, const VirtualResourceRow&) = default;
};

/// Whether `path` is available on a device with resources `real` under the class `table`:
/// a device resource, or a descriptor whose every input is available in turn (a cycle counts
/// as unavailable). `visited` is the dependency path walked so far.
bool is_dependency_available(std::string_view path, const std::unordered_set<std::string>& real,
                             std::span<const VirtualResourceSpec> table,
                             std::unordered_set<std::string>& visited);

/// The entries of the class `table`, in table order, that a device with resources `real`
/// offers: hidden ones only with `include_hidden`, subscribable (SUB) ones only with
/// `topics_only`, each only when every one of its inputs is available (`is_dependency_available`,
/// a fresh visited set per entry). With `topics_only` an entry failing the input test logs at
/// debug "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})".
std::vector<const VirtualResourceSpec*> available_virtual_entries(
    std::span<const VirtualResourceSpec> table, const std::unordered_set<std::string>& real,
    bool include_hidden, bool topics_only);

class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
 public:
  /// An empty hub reading the SDK-side resources from `catalog`.
  static std::shared_ptr<SubscriptionHub> create(std::shared_ptr<VirtualCatalog> catalog);
  /// The process-wide hub over the process-wide catalog, created on first use.
  static std::shared_ptr<SubscriptionHub> global();

  SubscriptionHub(const SubscriptionHub&) = delete;
  SubscriptionHub& operator=(const SubscriptionHub&) = delete;
  ~SubscriptionHub();

  const VirtualCatalog& catalog() const { return *catalog_; }

  // --- device registration -------------------------------------------------------------
  // The device layer registers a device right after creating its handle, in this order:
  // `register_device`, `set_device`, `set_real_topics` (paths that allow SUB),
  // `set_real_resources` (all paths). The manager calls `unregister_device` on disconnect.

  /// Inserts a fresh entry (no device connection, empty sets), replacing one of that name.
  void register_device(std::string_view name, std::uint8_t device_class,
                       std::shared_ptr<SdkParamStore> store);
  /// Stores the device's connection (used by device-independent topics and rate control).
  void set_device(std::string_view name, std::shared_ptr<HubClient> device);
  void set_real_topics(std::string_view name, std::unordered_set<std::string> topics);
  void set_real_resources(std::string_view name, std::unordered_set<std::string> resources);
  /// Removes the device and every real and virtual subscription keyed by it (their tasks are
  /// aborted, consumers see their channels close). Device-independent entries stay.
  void unregister_device(std::string_view name);
  /// The device's link is about to be replaced by another one to the same device (a takeover):
  /// until `resume_device` or `drop_hold`, its unregistration leaves its subscriptions in
  /// place, and a device stream that ends leaves its subscription open, its consumers waiting.
  void hold_device(std::string_view name);
  /// Ends the hold and opens every real subscription that waited for the device's next link
  /// (held by `hold_device`, or whose stream ended while held) again through `client` (the
  /// registered device's new link), feeding the same channels; the old link's stream ending
  /// later leaves them alone. A stream that cannot be opened ends its subscription as if it had
  /// ended by itself. Without a hold it does nothing.
  void resume_device(std::string_view name, std::shared_ptr<HubClient> client);
  /// Ends the hold without a new link: a device that was unregistered meanwhile loses its
  /// subscriptions now, as at an unregistration; one registered again meanwhile feeds what
  /// waited through the link it was registered with, as `resume_device` would (without one,
  /// what waited ends).
  void drop_hold(std::string_view name);
  /// Whether the device is held (`hold_device`).
  bool is_held(std::string_view name) const;

  // --- queries ---------------------------------------------------------------------------

  /// The class byte; `Internal` "Device '{}' not registered" (with an error record) when the
  /// device is not registered.
  Result<std::uint8_t, SdkError> device_class(std::string_view name) const;
  /// The device's parameter store, or nullptr when it is not registered.
  std::shared_ptr<SdkParamStore> sdk_param_store(std::string_view name) const;
  /// Whether the device's class has a descriptor named `path` (false, with a warning, for an
  /// unregistered device).
  bool is_virtual_resource(std::string_view name, std::string_view path) const;
  bool class_has_virtual_resource(std::uint8_t device_class, std::string_view path) const;
  /// A descriptor that allows GET or SET and not SUB: an SDK-side parameter.
  bool is_virtual_parameter(std::uint8_t device_class, std::string_view path) const;
  std::optional<std::uint16_t> virtual_resource_schema_id(std::string_view name,
                                                          std::string_view path) const;
  /// Why virtual topic `path` of device `name` publishes nothing, as its handler or the handler
  /// of one of its inputs (depth first, in input order) noted it (`HandlerRefusals`); none when
  /// no handler on the way refuses.
  std::optional<std::string> handler_refusal(std::string_view name, std::string_view path) const;

  // --- subscriptions ---------------------------------------------------------------------

  /// The shared subscription of device stream `path`, opened through `client` by the first
  /// subscriber.
  Result<HubReceiver, SdkError> subscribe_real(std::string_view device, std::string_view path,
                                               HubClient& client);
  /// The shared virtual subscription of `topic`, without a type or access check.
  Result<HubReceiver, SdkError> subscribe_virtual_untyped(std::string_view device,
                                                          std::string_view topic,
                                                          HubClient& client);
  /// The same, continuing the dependency path `visited` of an enclosing creation ("Circular
  /// dependency detected: '{}' depends on itself" for a topic met twice on it).
  Result<HubReceiver, SdkError> subscribe_virtual_untyped_inner(
      std::string_view device, std::string_view topic, HubClient& client,
      std::unordered_set<std::string>& visited);
  /// The typed virtual subscription's core: the descriptor's value id must be `schema_id`
  /// (else "Type mismatch for '{}': expected {}, got {}" with `type_name`) and allow SUB.
  Result<HubReceiver, SdkError> subscribe_virtual_checked(std::string_view device,
                                                          std::string_view topic, HubClient& client,
                                                          std::uint16_t schema_id,
                                                          TypeNameFn type_name);
  /// The device-independent subscription of `topic`: one merged channel over the per-device
  /// subscriptions of every registered device that provides it as a global resource.
  Result<HubReceiver, SdkError> subscribe_virtual_global(std::string_view topic);
  /// The typed global subscription's check, then `subscribe_virtual_global`.
  Result<HubReceiver, SdkError> subscribe_virtual_global_checked(std::string_view topic,
                                                                 std::uint16_t schema_id,
                                                                 TypeNameFn type_name);
  /// One device's own contribution to a global topic (its per-device virtual subscription).
  Result<HubReceiver, SdkError> subscribe_contribution_checked(std::string_view device,
                                                               std::string_view topic,
                                                               HubClient& client,
                                                               std::uint16_t schema_id,
                                                               TypeNameFn type_name);

  /// Gives one reference back: a real-stream subscription when the real registry holds
  /// (device, path), else a virtual or device-independent one ("__global__" names the
  /// latter). With `handle`, only the entry whose closed flag is that very object is
  /// released. Never fails.
  void release_subscription(std::string_view device, std::string_view path,
                            const ClosedFlag& handle);
  /// Gives one reference back to a virtual or device-independent subscription.
  void release_virtual(std::string_view device, std::string_view path, const ClosedFlag& handle);

  // --- rates -----------------------------------------------------------------------------

  /// Changes the rate of the root stream behind rate-control entry point `topic` (0: the
  /// native rate); the applied rate.
  Result<std::uint16_t, SdkError> set_stream_rate(std::string_view device, std::string_view topic,
                                                  std::uint16_t hz);
  /// The rate last applied to the device stream `path`, absent when none or not subscribed.
  Result<std::optional<std::uint16_t>, SdkError> current_stream_rate(std::string_view device,
                                                                     std::string_view path) const;

  // --- availability lists ------------------------------------------------------------------

  std::vector<VirtualTopicRow> available_virtual_topics(std::string_view device,
                                                        bool include_hidden) const;
  std::vector<VirtualResourceRow> available_virtual_resources(std::string_view device,
                                                              bool include_hidden) const;
  /// Invalidates the hand-model cache of every device whose store belongs to `user_id`.
  void mark_user_hand_urdf_updated(std::string_view user_id, HandSide side);

  struct Impl;  // the registries (hub_registries.hpp)

 private:
  friend struct testing::HubAccess;
  struct Ops;  // the subscription paths' shared steps
  explicit SubscriptionHub(std::shared_ptr<VirtualCatalog> catalog);
  std::shared_ptr<VirtualCatalog> catalog_;
  std::unique_ptr<Impl> impl_;
};

/// The full type path of the type with schema id `id` ("ovix_core::schemas::generated::
/// frame_transforms::FrameTransforms", "f64"); the schema name for an id without a type.
std::string schema_type_path(std::uint16_t id);

/// The rate-control root stream of entry point `topic` for a class, or none.
std::optional<std::string_view> rate_control_root(std::uint8_t device_class,
                                                  std::string_view topic);

}  // namespace ovix::sdk
