#pragma once

// Typed routines of the device handle and the manager that sit on the hub and the typed
// client: observing what others publish to a device resource, the device-independent typed
// subscription of a global topic, and the handle's asynchronous typed SET. Each is one routine
// over the value type, compiled once for every member of the type table
// (typed_routine_instances.cpp).

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "client/typed/stream.hpp"
#include "sdk/error.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {

class OvixDevice;
class SdkManager;

/// The values published to the device's PUB resource `path` by anyone, as a typed stream. The
/// checks, in order: the topic path rules, the resource ("Path not found"), PUB access, the
/// schema (0 or T's; the byte vector also takes any resource whose payloads are raw
/// little-endian), then the connection, which must be the shared Zenoh session ("published
/// observation requires an existing shared Zenoh session"). The line "[{}] OBSERVE PUBLISHED
/// {}" is logged first.
template <class T>
Result<client::ClientStream<T>, SdkError> observe_published(const OvixDevice& device,
                                                             std::string_view path);

/// The device-independent typed subscription of the global topic `topic`, under the device
/// name "__global__" (stream id 0, compact payloads). The manager is not consulted: every
/// global subscription goes through the one process-wide hub.
template <class T>
Result<Subscription<T>, SdkError> subscribe_global(SdkManager& manager, std::string_view topic);

/// The handle's asynchronous SET of `path` (used as given): observed like the handle's SET,
/// failures in the caller's terms ("Path not found: {path}", access denied for "SET").
template <class T>
asio::awaitable<Result<void, SdkError>> set_async(const OvixDevice& device, std::string path,
                                                  T value);

}  // namespace ovix::sdk
