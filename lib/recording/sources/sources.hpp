#pragma once

// The two kinds of recording source, one template each over the recordable type T:
// `SubscriptionSource<T>` over the SDK's `Subscription<T>` (device and global subscriptions
// alike) and `PublishedObservationSource<T>` over the client's stream of what is published to
// a device topic. Each holds its typed reader (a subscription source also the value it decodes
// into, so that a message's lists reuse the last one's room). The waiting is the untyped
// receive of the reader (one coroutine for every type, in receive.cpp); per type there is only
// the decode, the JSON text and the drain. Instantiated once for the recordable set, in
// source_instances.cpp.

#include <cstdint>
#include <utility>

#include "client/typed/stream.hpp"
#include "recording/sources/recording_source.hpp"
#include "sdk/error.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::recording {

/// What a subscription receive makes of the untyped receive's outcome, for the source `self`
/// (which decodes into a value of its own and writes the text into its buffers).
using SubscriptionFinish = RecvOutcome (*)(RecordingSource& self,
                                           Result<sdk::HubMessage, sdk::SdkError>);
/// What a stream receive makes of the payload taken.
using StreamFinish = RecvOutcome (*)(client::StreamHandle&,
                                     Result<client::StreamBytes, client::ClientError>,
                                     PayloadBuffers* buffers);

/// The receive over a subscription: its two flags once (`StreamClosed` once released,
/// `Disconnected` once the hub subscription ended), then the next payload, lags counted and
/// warned about and passed over; the outcome is `finish`'s.
asio::awaitable<RecvOutcome> receive_from_subscription(sdk::UntypedSubscription& subscription,
                                                       SubscriptionFinish finish,
                                                       RecordingSource& self);
/// The receive over a client stream: the next payload or the stream's failure (a lag ends
/// this receive after its warn record); the outcome is `finish`'s.
asio::awaitable<RecvOutcome> receive_from_stream(client::StreamHandle& stream, StreamFinish finish,
                                                 PayloadBuffers* buffers);

/// A decoded message of type `schema_id` as JSON text: the message with its source timestamp.
RecvOutcome recorded_message(std::uint16_t schema_id, std::string json);
/// A subscription receive's failure: end for `Disconnected` and `StreamClosed`; otherwise the
/// warn record "Subscription recv error schema_id={} error={}" and `Encode` with the error's
/// display text.
RecvOutcome subscription_failure(std::uint16_t schema_id, sdk::SdkError error);
/// A stream receive's failure, as the SDK's client-error conversion gives it: end for
/// `Disconnected` and `StreamClosed`, otherwise `Encode` with the display text ("Internal
/// error: Subscription lagged by 5 messages", "Deserialization error: from client"); nothing
/// logged.
RecvOutcome stream_failure(client::ClientError error);

template <class T>
class SubscriptionSource final : public RecordingSource {
 public:
  explicit SubscriptionSource(sdk::Subscription<T> subscription)
      : subscription_(std::move(subscription)) {}

  asio::awaitable<RecvOutcome> recv() override;
  void drain() override;

 private:
  static RecvOutcome finish(RecordingSource& self, Result<sdk::HubMessage, sdk::SdkError> message);
  sdk::Subscription<T> subscription_;
  /// The last message decoded: the next is decoded over it, its lists keeping their room.
  T decoded_{};
};

template <class T>
class PublishedObservationSource final : public RecordingSource {
 public:
  explicit PublishedObservationSource(client::ClientStream<T> stream)
      : stream_(std::move(stream)) {}

  asio::awaitable<RecvOutcome> recv() override;
  void drain() override;

 private:
  static RecvOutcome finish(client::StreamHandle& stream,
                            Result<client::StreamBytes, client::ClientError> payload,
                            PayloadBuffers* buffers);
  client::ClientStream<T> stream_;
};

}  // namespace ovix::recording
