// The typed subscription routines, compiled once here for every type of the type table (one
// shard of the types per compilation; see core/schema/shard.hpp).

#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "core/codec/encoded_payload.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {

namespace {

constexpr std::string_view kSubscriptionTarget = "ovix_sdk::subscription";
using base::channel::ChannelErrc;

template <class T>
std::string full_type_name() {
  return core::codec::le_bytes_type_name<T>();
}

}  // namespace

template <class T>
Result<T, SdkError> Subscription<T>::try_recv() {
  if (handle_.released()) return fail(SdkError::stream_closed());
  if (handle_.closed()) return fail(SdkError::disconnected());
  return try_recv_channel();
}

template <class T>
Result<T, SdkError> Subscription<T>::try_recv_channel() {
  for (;;) {
    auto item = receiver_.try_recv();
    if (item) {
      auto value = core::codec::decode_encoded_payload<T>(**item, encoding_);
      if (!value) return fail(SdkError::deserialize_error(std::move(value.error())));
      return std::move(*value);
    }
    switch (item.error().code) {
      case ChannelErrc::kEmpty:
        return fail(SdkError::no_data());
      case ChannelErrc::kLagged:
        record_subscription_lag(handle_.device(), handle_.topic(), item.error().missed);
        OVIX_LOG_WARN(kSubscriptionTarget, "Subscription for '{}' lagged {} messages",
                      handle_.topic(), item.error().missed);
        continue;
      default:
        return fail(SdkError::disconnected());
    }
  }
}

template <class T>
asio::awaitable<Result<T, SdkError>> Subscription<T>::recv() {
  if (handle_.released()) co_return fail(SdkError::stream_closed());
  if (handle_.closed()) co_return fail(SdkError::disconnected());
  co_return co_await recv_channel();
}

template <class T>
asio::awaitable<Result<T, SdkError>> Subscription<T>::recv_channel() {
  for (;;) {
    auto item = co_await receiver_.async_recv(asio::use_awaitable);
    if (item) {
      auto value = core::codec::decode_encoded_payload<T>(**item, encoding_);
      if (!value) co_return fail(SdkError::deserialize_error(std::move(value.error())));
      co_return std::move(*value);
    }
    if (item.error().code == ChannelErrc::kLagged) {
      record_subscription_lag(handle_.device(), handle_.topic(), item.error().missed);
      OVIX_LOG_WARN(kSubscriptionTarget, "Subscription for '{}' lagged {} messages",
                    handle_.topic(), item.error().missed);
      continue;
    }
    co_return fail(SdkError::disconnected());
  }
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
  if (!receiver) return fail(std::move(receiver.error()));
  return Subscription<T>(std::move(hub), std::string(device), std::string(topic),
                         std::move(*receiver), core::codec::kCompactEncoding);
}

OVIX_SHARD_INSTANCES(EmitSubscriptions, &Subscription<T>::try_recv, &Subscription<T>::recv,
                     &Subscription<T>::try_recv_channel, &Subscription<T>::recv_channel,
                     &subscribe_virtual<T>, &subscribe_virtual_global_typed<T>,
                     &subscribe_contribution<T>);

using namespace ::ovix::core;  // the type names of the lists below
#define OVIX_INTERNAL_EMIT(T) template struct EmitSubscriptions<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::sdk
