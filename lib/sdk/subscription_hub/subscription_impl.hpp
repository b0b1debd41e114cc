/*
 * Puts typed receiving and subscribing on top of untyped hub messages, as templates over T. A poll
 * runs the end test, fetches one message from the untyped base and passes it to decode or
 * decode_into, while the waiting recv takes what is already queued before it suspends on the
 * receiver. The subscribe functions give the hub the schema id of T to check, and
 * subscribe_contribution wraps the granted reference in a Subscription. Receive errors and decode
 * errors come back through the same Result.
 */
#pragma once

// The definitions of the typed subscription routines of subscription.hpp, for the one file that
// instantiates them over the type table (sdk/typed/typed_instances.cpp). Each only decodes or
// checks its type; the receiving is `UntypedSubscription`'s.

#include <asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "core/codec/encoded_payload.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/schema/types.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {

namespace detail {

template <class T>
std::string full_type_name() {
  return core::codec::le_bytes_type_name<T>();
}

}  // namespace detail

template <class T>
Result<T, SdkError> Subscription<T>::decode(Result<HubMessage, SdkError> message) const {
  if (!message) return fail(std::move(message.error()));
  auto value = core::codec::decode_encoded_payload<T>(**message, encoding());
  if (!value) return fail(SdkError::deserialize_error(std::move(value.error())));
  return std::move(*value);
}

template <class T>
Result<void, SdkError> Subscription<T>::decode_into(Result<HubMessage, SdkError> message,
                                                    T& frame) const {
  // With no message to decode, this returns before frame is touched, so the caller's previous
  // value stays.
  if (!message) return fail(std::move(message.error()));
  auto decoded = core::codec::decode_encoded_payload_into(**message, encoding(), frame);
  if (!decoded) return fail(SdkError::deserialize_error(std::move(decoded.error())));
  return {};
}

template <class T>
Result<T, SdkError> Subscription<T>::try_recv() {
  if (auto error = ended()) return fail(std::move(*error));
  return decode(try_recv_message());
}

template <class T>
Result<void, SdkError> Subscription<T>::try_recv_into(T& frame) {
  if (auto error = ended()) return fail(std::move(*error));
  return decode_into(try_recv_message(), frame);
}

// The one coroutine of the type. It waits on the receiver itself (the receive operation does
// not depend on T), the failures are the untyped `receive_failure`'s.
template <class T>
asio::awaitable<Result<T, SdkError>> Subscription<T>::recv() {
  // Tested once, before the loop: a call that is already waiting still delivers the next message
  // if the flag is set meanwhile.
  if (auto error = ended()) co_return fail(std::move(*error));
  for (;;) {
    auto queued = take_queued();
    // Suspends only when nothing is queued, so a backlog is handed out without a wait.
    if (!queued) queued.emplace(co_await message_receiver().async_recv(asio::use_awaitable));
    auto item = std::move(*queued);
    if (item) co_return decode(std::move(*item));
    // An error that receive_failure maps to nothing, such as a lag, sends the loop round for the
    // next message; any other ends the call.
    if (auto failure = receive_failure(item.error())) co_return fail(std::move(*failure));
  }
}

template <class T>
Result<HubReceiver, SdkError> subscribe_virtual(SubscriptionHub& hub, std::string_view device,
                                                std::string_view topic, HubClient& client) {
  // The id check here is what allows the receiver's bytes to be decoded as T later.
  return hub.subscribe_virtual_checked(device, topic, client, core::schema_id_of<T>,
                                       &detail::full_type_name<T>);
}

template <class T>
Result<HubReceiver, SdkError> subscribe_virtual_global_typed(SubscriptionHub& hub,
                                                             std::string_view topic) {
  return hub.subscribe_virtual_global_checked(topic, core::schema_id_of<T>,
                                              &detail::full_type_name<T>);
}

template <class T>
Result<Subscription<T>, SdkError> subscribe_contribution(std::shared_ptr<SubscriptionHub> hub,
                                                         std::string_view device,
                                                         std::string_view topic,
                                                         HubClient& client) {
  auto receiver = hub->subscribe_contribution_checked(device, topic, client, core::schema_id_of<T>,
                                                      &detail::full_type_name<T>);
  // A failed subscribe hands out no reference, so there is nothing to give back on this path.
  if (!receiver) return fail(std::move(receiver.error()));
  // The names are copied because the Subscription outlives the caller's views and needs the same
  // device and topic again for its release.
  return Subscription<T>(std::move(hub), std::string(device), std::string(topic),
                         std::move(*receiver), core::codec::kCompactEncoding);
}

}  // namespace ovix::sdk
