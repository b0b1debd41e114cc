// The typed subscription routines, compiled once here for every type of the type table (one
// shard of the types per compilation; see core/schema/shard.hpp).

#include "core/codec/encoded_payload.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {

namespace {

template <class T>
std::string full_type_name() {
  return core::codec::le_bytes_type_name<T>();
}

}  // namespace

template <class T>
Result<T, SdkError> Subscription<T>::decode(Result<HubMessage, SdkError> message) const {
  // A receive error passes through unchanged; only a failure of the decoding below becomes a
  // DeserializeError, so callers can tell the two apart by kind.
  if (!message) return fail(std::move(message.error()));
  auto value = core::codec::decode_encoded_payload<T>(**message, encoding());
  if (!value) return fail(SdkError::deserialize_error(std::move(value.error())));
  return std::move(*value);
}

template <class T>
Result<T, SdkError> Subscription<T>::try_recv() {
  if (auto error = ended()) return fail(std::move(*error));
  return decode(try_recv_message());
}

// Leaves out the ended() test of try_recv, so messages still unread when the closed flag is set
// can be taken; the end then shows only through the channel itself.
template <class T>
Result<T, SdkError> Subscription<T>::try_recv_channel() {
  return decode(try_recv_message());
}

// The one coroutine of the type: the waiting is the untyped receiver's.
template <class T>
asio::awaitable<Result<T, SdkError>> Subscription<T>::receive(bool test_flags) {
  // The coroutine works on this object across its suspension, so the Subscription must outlive the
  // awaitable. The flag test runs when the awaitable is awaited, not when recv() is called.
  co_return decode(co_await recv_message(test_flags));
}

// A plain function that passes on the awaitable of receive, which keeps it to one coroutine per
// type.
template <class T>
asio::awaitable<Result<T, SdkError>> Subscription<T>::recv() {
  return receive(true);
}

// The waiting counterpart of try_recv_channel: no flag test before the channel is read.
template <class T>
asio::awaitable<Result<T, SdkError>> Subscription<T>::recv_channel() {
  return receive(false);
}

template <class T>
Result<HubReceiver, SdkError> subscribe_virtual(SubscriptionHub& hub, std::string_view device,
                                                std::string_view topic, HubClient& client) {
  return hub.subscribe_virtual_checked(device, topic, client, core::schema_id_of<T>,
                                       &full_type_name<T>);
}

template <class T>
Result<HubReceiver, SdkError> subscribe_virtual_global_typed(SubscriptionHub& hub,
                                                             std::string_view topic) {
  return hub.subscribe_virtual_global_checked(topic, core::schema_id_of<T>, &full_type_name<T>);
}

template <class T>
Result<Subscription<T>, SdkError> subscribe_contribution(std::shared_ptr<SubscriptionHub> hub,
                                                         std::string_view device,
                                                         std::string_view topic,
                                                         HubClient& client) {
  auto receiver = hub->subscribe_contribution_checked(device, topic, client, core::schema_id_of<T>,
                                                      &full_type_name<T>);
  // The error leaves before hub is moved from, and no reference has been taken yet.
  if (!receiver) return fail(std::move(receiver.error()));
  return Subscription<T>(std::move(hub), std::string(device), std::string(topic),
                         std::move(*receiver), core::codec::kCompactEncoding);
}

// Naming a routine's address for a T makes the compiler generate its body. The templates are
// defined only in this source file, so a new routine that other files call has to join this list
// or they fail to link; receive needs no entry because recv and recv_channel use it.
OVIX_SHARD_INSTANCES(EmitSubscriptions, &Subscription<T>::try_recv, &Subscription<T>::recv,
                     &Subscription<T>::try_recv_channel, &Subscription<T>::recv_channel,
                     &Subscription<T>::decode,
                     &subscribe_virtual<T>, &subscribe_virtual_global_typed<T>,
                     &subscribe_contribution<T>);

using namespace ::ovix::core;  // the type names of the lists below
// One explicit instantiation per type of the list, each pulling in all the routines named above.
#define OVIX_INTERNAL_EMIT(T) template struct EmitSubscriptions<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::sdk
