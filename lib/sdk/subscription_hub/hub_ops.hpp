#pragma once

// The steps the hub's subscription paths share (internal to the hub). Each group of steps is
// defined in the file of its concept, named beside it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/hub_registries.hpp"

namespace ovix::sdk {

namespace internal {

inline HubKeyView key_of(std::string_view a, std::string_view b) { return {a, b}; }

inline HubReceiver share(const HubSender& sender, std::uint16_t stream_id,
                         const ClosedFlag& closed) {
  return HubReceiver{sender.subscribe(), stream_id, closed};
}

// A receiver held only so that its channel keeps one, never read: it relays each message to
// nothing, so the channel keeps none for it (a held receiver that took nothing would keep the
// channel's last `kHubChannelCapacity` messages for as long as the entry lives).
inline HubMessageReceiver held(HubMessageReceiver receiver) {
  receiver.relay([](const base::channel::RecvResult<HubMessage>&) {});
  return receiver;
}

// How one creation path words its log lines.
struct Wording {
  std::string_view prefix;        // "subscribe_virtual:" or "subscribe_virtual_untyped_inner:"
  std::string_view reuse_first;   // the reuse line after the first lookup
  std::string_view reuse_second;  // after the creation lock
  std::string_view created;       // the creation line
};

}  // namespace internal

/// The steps the subscription paths share.
struct SubscriptionHub::Ops {
  using Visited = std::unordered_set<std::string>;
  using Wording = internal::Wording;

  // --- ends of tasks (hub_real.cpp) --------------------------------------------------------------

  /// A real stream that ended by itself: its entry leaves the registry and its sender goes.
  static void retire_real(SubscriptionHub& hub, std::string_view device, std::string_view path,
                          const ClosedFlag& closed);

  /// The end callback of a task feeding the entry of (device, path) with `closed`. `ended` lets
  /// the creator retire the entry itself when the task ended before the entry was inserted.
  static TaskEnd end_callback(SubscriptionHub& hub, bool real, std::string device, std::string path,
                              ClosedFlag closed, std::shared_ptr<std::atomic<bool>> ended);

  /// Asked by a real stream's task at its end, whether its entry stays open: a later link feeds
  /// the entry (`feed` replaced), or the device's link is being replaced (the entry then waits
  /// for the next link).
  static std::function<bool()> held_check(SubscriptionHub& hub, std::string_view device,
                                          std::shared_ptr<RealFeed> feed);

  /// The decoder of the root stream `path` of a device, when the device's class cuts derived
  /// topics out of it.
  static std::unique_ptr<RootStreamDecoder> root_decoder(SubscriptionHub& hub,
                                                         std::string_view device,
                                                         std::string_view path);

  /// The statistics of a device stream (top-level paths only).
  static std::shared_ptr<StreamStats> stream_stats(std::string_view device, std::string_view path);

  // --- a replaced link (hub_hold.cpp) -----------------------------------------------------------

  /// A real entry that waited for the device's next link: its path, its instance and the feed
  /// of the link it waited on.
  struct Waiting {
    std::string path;
    ClosedFlag closed;
    std::shared_ptr<RealFeed> feed;
  };

  /// Ends the device's hold and gives the real entries that waited for its next link, each
  /// marked replaced before the hold ended (the old link's end then leaves it alone); none
  /// when the device was not held.
  static std::optional<std::vector<Waiting>> end_hold(SubscriptionHub& hub,
                                                      std::string_view device);

  /// Opens each of `waiting` again through `client`, feeding the same channels (a set rate
  /// applied again); an entry whose stream cannot be opened ends as if its stream had ended by
  /// itself, and one given back meanwhile is left as it is.
  static void reopen(SubscriptionHub& hub, std::string_view device,
                     const std::vector<Waiting>& waiting, const std::shared_ptr<HubClient>& client);

  // --- release cascade (hub_release.cpp) ---------------------------------------------------------

  /// Gives back what a removed virtual entry held: each member of a device-independent entry,
  /// else each dependency (taking the topic's registration out of a root stream's fanout first).
  static void give_back_held(SubscriptionHub& hub, std::unique_ptr<VirtualSubscriptionEntry> entry,
                             std::string_view topic);

  static void release_all(SubscriptionHub& hub, std::string_view device,
                          std::vector<HeldSubscription>& acquired);

  // --- virtual topics (hub_virtual.cpp) ----------------------------------------------------------

  /// A virtual topic whose forwarder ended by itself: marked closed and removed under the write
  /// lock, then the references it held are given back.
  static void retire_virtual(SubscriptionHub& hub, std::string_view device, std::string_view topic,
                             const ClosedFlag& closed);

  /// A live entry of (device, topic) with one more reference, or none.
  static std::optional<HubReceiver> reuse_virtual(SubscriptionHub& hub, std::string_view device,
                                                  std::string_view topic, std::string_view wording);

  /// Not applicable (none), the derived channel of a root stream, or `Disconnected`.
  static std::optional<Result<HubMessageReceiver, SdkError>> attach_root_stream_fanout(
      SubscriptionHub& hub, std::string_view device, std::string_view topic,
      std::uint8_t device_class, const std::vector<HeldSubscription>& acquired,
      const ClosedFlag& closed);

  static void resolve_optional_dependencies(SubscriptionHub& hub, std::string_view device,
                                            HubClient& client, const VirtualResourceSpec& spec,
                                            VirtualHandlerParams& params);

  /// Whether every input of `spec` is a resource of the device or a virtual resource of its
  /// class; an unregistered device is `Internal`.
  static Result<void, SdkError> check_dependencies(SubscriptionHub& hub, std::string_view device,
                                                   std::string_view topic,
                                                   std::uint8_t device_class,
                                                   const VirtualResourceSpec& spec,
                                                   const Wording& wording);

  /// The device's subscribable resources (empty for a device gone meanwhile).
  static std::unordered_set<std::string> real_topics_of(SubscriptionHub& hub,
                                                        std::string_view device);

  /// What a virtual topic's inputs gave: the stream the handler reads (the first stream input),
  /// the other streams' receivers held for the entry's life, the subscriptions taken (one
  /// reference each) and the values of the inputs read once.
  struct Inputs {
    VirtualHandlerParams params;
    std::optional<HubMessageReceiver> primary;
    std::vector<HubMessageReceiver> held;
    std::vector<HeldSubscription> acquired;
  };

  /// Takes each input of `spec` in order: a device stream, an SDK parameter, a virtual topic (on
  /// the dependency path `visited`, or a fresh one) or a value read once. On a failure every
  /// subscription taken so far is given back, first to last.
  static Result<void, SdkError> acquire_inputs(SubscriptionHub& hub, std::string_view device,
                                               std::uint8_t device_class,
                                               const VirtualResourceSpec& spec, HubClient& client,
                                               Visited* visited, Inputs& in);

  /// Inserts the entry of (device, topic), replacing a closed one, and starts its forwarder
  /// from `source` into a new channel; the consumer's share of it.
  static HubReceiver register_virtual(SubscriptionHub& hub, std::string_view device,
                                      std::string_view topic, HubMessageReceiver source, Inputs& in,
                                      ClosedFlag closed, const Wording& wording);

  /// Creation of a virtual topic, with the creation lock held by the caller. `visited` is the
  /// untyped path's dependency path (virtual inputs recurse with it); without it each virtual
  /// input starts a fresh one.
  static Result<HubReceiver, SdkError> create_virtual(SubscriptionHub& hub, std::string_view device,
                                                      std::string_view topic,
                                                      std::uint8_t device_class,
                                                      const VirtualResourceSpec& spec,
                                                      HubClient& client, Visited* visited,
                                                      const Wording& wording);

  /// The reuse lookups and, under the creation lock, the creation.
  static Result<HubReceiver, SdkError> get_or_create_virtual(
      SubscriptionHub& hub, std::string_view device, std::string_view topic,
      std::uint8_t device_class, const VirtualResourceSpec& spec, HubClient& client,
      Visited* visited, const Wording& wording);

  // --- device-independent topics (hub_global.cpp) ------------------------------------------------

  /// The devices that provide `topic` as a global resource, with their connections.
  static std::vector<std::pair<std::string, std::shared_ptr<HubClient>>> global_providers(
      SubscriptionHub& hub, std::string_view topic);

  static std::optional<HubReceiver> reuse_global(SubscriptionHub& hub, std::string_view topic,
                                                 std::string_view wording);
};

}  // namespace ovix::sdk
