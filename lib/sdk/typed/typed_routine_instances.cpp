// The typed routines of typed_routines.hpp, compiled once for every type of the type table (one
// shard of the types per compilation; see core/schema/shard.hpp).

#include <tuple>

#include "base/log/log.hpp"
#include "client/error.hpp"
#include "client/manager/client_manager.hpp"
#include "client/typed/instance_set.hpp"
#include "client/typed/traits.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/device_paths.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/typed/typed_routines.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kDeviceTarget = "ovix_sdk::device";

}  // namespace

template <class T>
Result<client::ClientStream<T>, SdkError> observe_published(const OvixDevice& device,
                                                             std::string_view path) {
  OVIX_LOG_INFO(kDeviceTarget, "[{}] OBSERVE PUBLISHED {}", device.device_name(), path);
  if (auto ok = validate_topic_path(path); !ok) return fail(std::move(ok.error()));
  const std::optional<client::ResourceEntry> entry = device.find_resource(path);
  if (!entry) return fail(SdkError::path_not_found(std::string(path)));
  if ((entry->access & client::kAccessPub) == 0) {
    return fail(SdkError::access_denied(std::string(path), "PUB"));
  }
  constexpr std::uint16_t expected = core::schema_id_of<T>;
  const bool raw_any = client::kAcceptsAnyRawResource<T> &&
                       entry->encoding == client::PayloadEncoding::LeBytes;
  if (entry->schema_id != 0 && entry->schema_id != expected && !raw_any) {
    return fail(SdkError::schema_mismatch(expected, entry->schema_id, std::string(path)));
  }
  if (!device.connection()->is_zenoh_backend()) {
    return fail(SdkError::unsupported_operation(
        "published observation requires an existing shared Zenoh session"));
  }
  auto stream = device.connection()->template subscribe<T>(path);
  if (!stream) {
    if (stream.error().kind() == client::ClientError::Kind::PathNotFound) {
      return fail(SdkError::path_not_found(std::string(path)));
    }
    return fail(from_client_error(std::move(stream.error())));
  }
  return std::move(*stream);
}

template <class T>
Result<Subscription<T>, SdkError> subscribe_global(SdkManager&, std::string_view topic) {
  std::shared_ptr<SubscriptionHub> hub = SubscriptionHub::global();
  auto receiver = subscribe_virtual_global_typed<T>(*hub, topic);
  if (!receiver) return fail(std::move(receiver.error()));
  return Subscription<T>(std::move(hub), std::string(kGlobalDevice), std::string(topic),
                         std::move(*receiver), 0);
}

template <class T>
asio::awaitable<Result<void, SdkError>> set_async(const OvixDevice& device, std::string path,
                                                  T value) {
  auto observation = begin_parameter_observation(device.param_observers(), path);
  asio::awaitable<Result<void, client::ClientError>> write =
      device.connection()->template set_async<T>(path, std::move(value));
  Result<void, client::ClientError> sent = co_await std::move(write);
  Result<void, SdkError> result;
  if (!sent) result = fail(attach_param_path(from_client_error(std::move(sent.error())), path, "SET"));
  co_return finish_parameter_observation(std::move(observation), std::move(result));
}

// One shard of the typed instance set per compilation.
template <class T, bool = core::shard::in_this_shard<T> && client::kInTypedInstanceSet<T>>
struct EmitTypedRoutines {};
template <class T>
struct EmitTypedRoutines<T, true> {
  static const decltype(std::make_tuple(&observe_published<T>, &subscribe_global<T>,
                                        &set_async<T>)) functions;
};
template <class T>
const decltype(std::make_tuple(&observe_published<T>, &subscribe_global<T>, &set_async<T>))
    EmitTypedRoutines<T, true>::functions{&observe_published<T>, &subscribe_global<T>,
                                          &set_async<T>};

using namespace ::ovix::core;  // the type names of the lists below
#define OVIX_INTERNAL_EMIT(T) template struct EmitTypedRoutines<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::sdk
