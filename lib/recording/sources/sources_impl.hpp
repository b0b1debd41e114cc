#pragma once

// Definitions of the source templates of sources.hpp, for the one file that instantiates them.

#include <concepts>

#include "client/typed/payload_codec.hpp"
#include "core/codec/json_write.hpp"
// The writer into a caller's text, compiled here for the recordable types.
#include "core/codec/json_write_impl.hpp"
#include "core/schema/fields.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/ids.hpp"
#include "recording/sources/source_timestamp.hpp"
#include "recording/sources/sources.hpp"

namespace ovix::recording {

/// Whether a record's text has a "header" member: a record is written as the object of its
/// fields by name, so one without a field of that name never carries a source time.
template <class T>
inline constexpr bool kHasHeaderMember = [] {
  if constexpr (core::Record<T>) {
    bool found = false;
    core::for_each_field<T>([&](const auto& field) { found = found || field.name == "header"; });
    return found;
  } else {
    return true;  // not a record: only its text tells
  }
}();

/// The compact JSON text of `value`, written straight from its fields into a buffer of
/// `buffers` (one given back earlier keeps its room: no allocation), else into a new string.
template <class T>
std::string recorded_text(const T& value, PayloadBuffers* buffers) {
  if (buffers == nullptr) return core::codec::to_json_text(value);
  std::string text = buffers->take();
  core::codec::to_json_text_into(text, value);
  return text;
}

/// The recorded form of a decoded value: its JSON text, and the source time the text's header
/// carries. A type whose `header` is the common frame header gives that time from the value
/// itself (the text is written from it), and a record without a header has none (the joint
/// commands at 1 kHz, the transforms), so neither text is parsed back per message; any other
/// type reads it from the text.
template <class T>
RecvOutcome recorded_value(const T& value, PayloadBuffers* buffers = nullptr) {
  if constexpr (requires {
                  { value.header } -> std::same_as<const core::FrameHeader&>;
                }) {
    return RecordedMessage{
        recorded_text(value, buffers),
        source_timestamp_from_us(core::schema_id_of<T>, value.header.timestamp_us)};
  } else if constexpr (!kHasHeaderMember<T>) {
    return RecordedMessage{recorded_text(value, buffers), std::nullopt};
  } else {
    return recorded_message(core::schema_id_of<T>, recorded_text(value, buffers));
  }
}

template <class T>
asio::awaitable<RecvOutcome> SubscriptionSource<T>::recv() {
  return receive_from_subscription(subscription_, &finish, *this);
}

template <class T>
RecvOutcome SubscriptionSource<T>::finish(RecordingSource& self,
                                          Result<sdk::HubMessage, sdk::SdkError> message) {
  auto& source = static_cast<SubscriptionSource<T>&>(self);
  auto decoded = source.subscription_.decode_into(std::move(message), source.decoded_);
  message = fail(sdk::SdkError::no_data());  // the payload goes back before the text is made
  if (!decoded) return subscription_failure(core::schema_id_of<T>, std::move(decoded.error()));
  return recorded_value(source.decoded_, source.buffers());
}

template <class T>
void SubscriptionSource<T>::drain() {
  for (std::size_t i = 0; i < kDrainAttempts; ++i) {
    auto taken = subscription_.try_recv();
    if (!taken && taken.error().kind() != sdk::SdkError::Kind::DeserializeError) return;
  }
}

template <class T>
asio::awaitable<RecvOutcome> PublishedObservationSource<T>::recv() {
  return receive_from_stream(stream_, &finish, buffers());
}

template <class T>
RecvOutcome PublishedObservationSource<T>::finish(
    client::StreamHandle& stream, Result<client::StreamBytes, client::ClientError> payload,
    PayloadBuffers* buffers) {
  if (!payload) return stream_failure(std::move(payload.error()));
  auto value = client::decode_stream_payload<T>(**payload, stream.encoding());
  payload->reset();  // the payload goes back before the text is made
  if (!value) return stream_failure(std::move(value.error()));
  return recorded_value(*value, buffers);
}

template <class T>
void PublishedObservationSource<T>::drain() {
  for (std::size_t i = 0; i < kDrainAttempts; ++i) {
    auto taken = stream_.try_recv();
    if (!taken && taken.error().kind() != client::ClientError::Kind::DeserializeError) return;
  }
}

}  // namespace ovix::recording
