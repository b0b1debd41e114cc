#pragma once

// Typed routines of the device handle and the manager that sit on the hub and the typed
// client: observing what others publish to a device resource, the device-independent typed
// subscription of a global topic, and the handle's asynchronous typed SET. Each is one routine
// over the value type, compiled once for every member of the type table
// (typed/typed_instances.cpp).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/error.hpp"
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
/// failures in the caller's terms ("Path not found: {path}", access denied for "SET"). With
/// `until`, the write gives up at that time when it comes before the request time-out. The
/// value is encoded at the call: it need not outlive it.
template <class T>
asio::awaitable<Result<void, SdkError>> set_async(
    const OvixDevice& device, std::string path, const T& value,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// The parts of the routines above that do not depend on the value type (typed_routines.cpp).

/// `observe_published`'s log line and checks up to the connection, for a value type of schema
/// id `expected` (`accepts_any_raw`: the type also takes raw little-endian resources).
Result<void, SdkError> check_published_observation(const OvixDevice& device, std::string_view path,
                                                   std::uint16_t expected, bool accepts_any_raw);
/// `observe_published`'s failure when the connection refused the typed stream of `path`.
SdkError published_observation_error(client::ClientError error, std::string_view path);
/// `set_async` around the connection's `write` of `path`: the observation begins when the
/// result is awaited, before the write starts, and ends with its outcome.
asio::awaitable<Result<void, SdkError>> observed_set(
    const OvixDevice& device, std::string path,
    asio::awaitable<Result<void, client::ClientError>> write);

}  // namespace ovix::sdk
