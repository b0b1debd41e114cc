#pragma once

// What SDK users hold while they consume one topic: `HubSubscription`, the hub reference that
// is given back exactly once (when the handle is released or destroyed), and
// `Subscription<T>`, the typed receiver of one topic of one device. The receiving itself is
// untyped (`UntypedSubscription`); the typed operations only decode, instantiated once for the
// whole type table (sdk/typed/typed_instances.cpp).

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {

/// One reference to a hub subscription. Moved, never copied; the moved-from handle is
/// released.
class HubSubscription {
 public:
  HubSubscription(std::shared_ptr<SubscriptionHub> hub, std::string device, std::string topic,
                  ClosedFlag closed)
      : hub_(std::move(hub)),
        device_(std::move(device)),
        topic_(std::move(topic)),
        closed_(std::move(closed)) {}
  HubSubscription(HubSubscription&& other) noexcept
      : hub_(std::move(other.hub_)),
        device_(std::move(other.device_)),
        topic_(std::move(other.topic_)),
        closed_(std::move(other.closed_)),
        released_(std::exchange(other.released_, true)) {}
  HubSubscription& operator=(HubSubscription&& other) noexcept;
  HubSubscription(const HubSubscription&) = delete;
  HubSubscription& operator=(const HubSubscription&) = delete;
  /// Gives the reference back unless that was done already.
  ~HubSubscription() { release(); }

  /// Gives the reference back to the hub, once; later calls do nothing.
  void release();
  /// Changes the topic's delivery rate through the hub and gives the rate it applied;
  /// `StreamClosed` once released.
  Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz);

  bool released() const { return released_; }
  /// The hub subscription ended (its last reference given back, its stream ended, or its
  /// device unregistered).
  bool closed() const { return closed_ && closed_->load(); }
  const ClosedFlag& closed_flag() const { return closed_; }
  const std::string& device() const { return device_; }
  const std::string& topic() const { return topic_; }
  const std::shared_ptr<SubscriptionHub>& hub() const { return hub_; }

 private:
  std::shared_ptr<SubscriptionHub> hub_;
  std::string device_;
  std::string topic_;
  ClosedFlag closed_;
  bool released_ = false;
};

/// A channel of undecoded payloads as a wait sees it: the payload queued now, a receive that a
/// wake-up ends, and whether the channel has ended. A subscription is one; a device's raw
/// stream can be another.
class MessageChannel {
 public:
  virtual ~MessageChannel() = default;
  /// The next queued payload, `NoData` when none is queued, or why receiving ended.
  virtual Result<HubMessage, SdkError> try_recv_message() = 0;
  /// Waits for the next payload or the channel's end; none, having taken nothing, once
  /// `woken` is set and `wake_receive` was called after that (or before the wait started).
  virtual asio::awaitable<std::optional<Result<HubMessage, SdkError>>> recv_message_unless(
      const std::atomic<bool>& woken) = 0;
  /// Ends a pending `recv_message_unless` whose `woken` is set; safe from any thread.
  virtual void wake_receive() = 0;
  /// Why the channel ended before anything is received from it, or none.
  virtual std::optional<SdkError> ended() const = 0;

 protected:
  MessageChannel() = default;
  MessageChannel(const MessageChannel&) = default;
  MessageChannel& operator=(const MessageChannel&) = default;
};

/// What a subscription holds apart from its value type: the hub reference, the receiver of the
/// topic's payloads and their encoding. Its receive steps give a payload as it came; the typed
/// `Subscription<T>` decodes it. When destroyed it gives its hub reference back before it lets
/// go of its receiver, so that a subscription never sees its last receiver vanish while the hub
/// still counts it.
class UntypedSubscription : public MessageChannel {
 public:
  /// `encoding`: 0 the compact binary form (every virtual topic), 1 JSON, any other value raw
  /// little-endian bytes.
  UntypedSubscription(std::shared_ptr<SubscriptionHub> hub, std::string device, std::string topic,
                      HubReceiver receiver, std::uint8_t encoding)
      : receiver_(std::move(receiver.receiver)),
        stream_id_(receiver.stream_id),
        encoding_(encoding),
        handle_(std::move(hub), std::move(device), std::move(topic), std::move(receiver.closed)) {}
  UntypedSubscription(UntypedSubscription&&) noexcept = default;
  UntypedSubscription& operator=(UntypedSubscription&& other) noexcept {
    if (this != &other) {
      handle_ = std::move(other.handle_);  // the old reference goes back first
      receiver_ = std::move(other.receiver_);
      stream_id_ = other.stream_id_;
      encoding_ = other.encoding_;
      queued_run_ = other.queued_run_;
    }
    return *this;
  }

  /// The channel step of `Subscription<T>::try_recv`, the payload undecoded: the next
  /// queued message, `NoData`, or `Disconnected` once the channel has closed and nothing is
  /// left. Lags are counted and warned about, and receiving goes on.
  Result<HubMessage, SdkError> try_recv_message() override;
  /// Waits for the next message or the channel's end, like `try_recv_message`. With
  /// `test_flags`, first `StreamClosed` once released and `Disconnected` once the hub
  /// subscription has ended (tested once, when the wait starts).
  asio::awaitable<Result<HubMessage, SdkError>> recv_message(bool test_flags = false);
  /// `recv_message` (no flags tested) that ends with none, having taken nothing, once `woken`
  /// is set and `wake_receive` was called after that (or before it started). `woken` must
  /// outlive the wait.
  asio::awaitable<std::optional<Result<HubMessage, SdkError>>> recv_message_unless(
      const std::atomic<bool>& woken) override;
  /// Ends a pending `recv_message_unless` whose `woken` is set; safe from any thread.
  void wake_receive() override { receiver_.wake(); }
  /// `StreamClosed` once released, `Disconnected` once the hub subscription has ended, else
  /// none: the flags that `try_recv` and `recv` test first.
  std::optional<SdkError> ended() const override;

  Result<std::uint16_t, SdkError> set_rate(std::uint16_t hz) { return handle_.set_rate(hz); }
  void release() { handle_.release(); }

  HubSubscription& handle() { return handle_; }
  const HubSubscription& handle() const { return handle_; }
  const std::string& topic() const { return handle_.topic(); }
  const std::string& device() const { return handle_.device(); }
  std::uint16_t stream_id() const { return stream_id_; }
  std::uint8_t encoding() const { return encoding_; }

 protected:
  /// The receiver itself, for a typed receive that waits on it without a coroutine between.
  HubMessageReceiver& message_receiver() { return receiver_; }
  /// After a failed receive from the channel: none after a lag (counted and warned about;
  /// receiving goes on), else `Disconnected`.
  std::optional<SdkError> receive_failure(const base::channel::ChannelError& error);
  /// The next result queued now, taken without a wait: a receive that finds one completes
  /// without a run on its executor. None when nothing is queued, or after a run of results
  /// taken so in a row: the receive then waits once, which lets the other tasks of its
  /// executor (and a cancellation posted to it) run.
  std::optional<base::channel::RecvResult<HubMessage>> take_queued();

 private:
  // Declared before the handle: members are destroyed in reverse order, so the handle (the
  // release) goes first.
  HubMessageReceiver receiver_;
  std::uint16_t stream_id_;
  std::uint8_t encoding_;
  std::uint32_t queued_run_ = 0;  ///< results taken in a row by `take_queued`
  HubSubscription handle_;
};

/// The typed receiver of one topic. Receiving needs exclusive access.
template <class T>
class Subscription : public UntypedSubscription {
 public:
  using UntypedSubscription::UntypedSubscription;

  /// The next message already queued, without waiting: `StreamClosed` once released,
  /// `Disconnected` when the hub subscription or its channel has ended, `NoData` when nothing
  /// is queued, `DeserializeError` for a payload that does not decode (it is consumed). Lags
  /// are counted and warned about, and receiving goes on.
  Result<T, SdkError> try_recv();
  /// `try_recv` into `frame`, which keeps the storage of its strings and lists: once they have
  /// room for the topic's messages, receiving a compact payload allocates nothing on the
  /// calling thread. On a failure other than a payload that does not decode, `frame` is left
  /// as it was; after `DeserializeError` it may hold part of a value.
  Result<void, SdkError> try_recv_into(T& frame);
  /// The next message, waiting for it (the two flags are tested once, at the start); the
  /// results of `try_recv` except `NoData`.
  asio::awaitable<Result<T, SdkError>> recv();
  /// The outcome of an untyped receive step as a T: a failure as it is, a payload decoded by
  /// this subscription's encoding (`DeserializeError` when it does not decode).
  Result<T, SdkError> decode(Result<HubMessage, SdkError> message) const;
  /// `decode` into `frame`, which keeps the storage of its strings and lists (the compact form
  /// is decoded in place): a failure as it is, `DeserializeError` for a payload that does not
  /// decode, after which `frame` may hold part of a value.
  Result<void, SdkError> decode_into(Result<HubMessage, SdkError> message, T& frame) const;
};

/// The typed virtual subscription of a device's computed topic `topic` through `client`:
/// T's schema id must be the topic's value id ("Type mismatch for '{}': expected {}, got {}")
/// and the topic must allow SUB.
template <class T>
Result<HubReceiver, SdkError> subscribe_virtual(SubscriptionHub& hub, std::string_view device,
                                                std::string_view topic, HubClient& client);

/// The typed device-independent subscription of a global topic: some registered device must
/// provide it, with T's schema id ("Type mismatch for global '{}': expected {}, got {}").
template <class T>
Result<HubReceiver, SdkError> subscribe_virtual_global_typed(SubscriptionHub& hub,
                                                             std::string_view topic);

/// One device's own contribution to a global topic, as a typed subscription (encoding 0). The
/// caller checks the topic path first.
template <class T>
Result<Subscription<T>, SdkError> subscribe_contribution(std::shared_ptr<SubscriptionHub> hub,
                                                         std::string_view device,
                                                         std::string_view topic, HubClient& client);

/// One value for a list of per-joint bytes when all agree: 255 when the list is empty, starts
/// with 255, or holds two different values.
std::uint8_t uniform_byte_value(std::span<const std::uint8_t> values);

}  // namespace ovix::sdk
