// The typed routines of typed_routines.hpp, compiled once for every type of the type table (one
// shard of the types per compilation; see core/schema/shard.hpp).

#include <tuple>

#include "client/manager/client_manager.hpp"
#include "client/typed/instance_set.hpp"
#include "client/typed/traits.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"
#include "sdk/typed/typed_routines.hpp"

namespace ovix::sdk {

template <class T>
Result<client::ClientStream<T>, SdkError> observe_published(const OvixDevice& device,
                                                             std::string_view path) {
  if (auto ok = check_published_observation(device, path, core::schema_id_of<T>,
                                            client::kAcceptsAnyRawResource<T>);
      !ok) {
    return fail(std::move(ok.error()));
  }
  auto stream = device.connection()->template subscribe<T>(path);
  if (!stream) return fail(published_observation_error(std::move(stream.error()), path));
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

// Not a coroutine: the observed write is the untyped `observed_set`, which the connection's
// typed write (it starts only when awaited) is handed to.
template <class T>
asio::awaitable<Result<void, SdkError>> set_async(const OvixDevice& device, std::string path,
                                                  T value) {
  asio::awaitable<Result<void, client::ClientError>> write =
      device.connection()->template set_async<T>(path, std::move(value));
  return observed_set(device, std::move(path), std::move(write));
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
