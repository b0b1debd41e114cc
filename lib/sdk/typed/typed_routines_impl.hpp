#pragma once

// The definitions of the typed routines of typed_routines.hpp, for the one file that
// instantiates them over the type table (typed_instances.cpp). The checks and the observation
// are untyped (typed_routines.cpp).

#include <memory>
#include <string>
#include <utility>

#include "client/manager/client_manager.hpp"
#include "client/typed/traits.hpp"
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
asio::awaitable<Result<void, SdkError>> set_async(
    const OvixDevice& device, std::string path, const T& value,
    std::optional<std::chrono::steady_clock::time_point> until) {
  asio::awaitable<Result<void, client::ClientError>> write =
      device.connection()->template set_async<T>(path, value, until);
  return observed_set(device, std::move(path), std::move(write));
}

}  // namespace ovix::sdk
