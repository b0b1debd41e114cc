#pragma once

// The part of the device handle's typed GET, SET and subscribe that does not depend on the
// value type: the path rules, the choice between the device's resource and the SDK-side
// parameter store, the access and schema checks, the error mapping and the log lines. The
// typed routines (ovix_device_typed.cpp, compiled once for every message type) only convert
// their value, through a table of the value type's own conversions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/error.hpp"
#include "core/codec/toml.hpp"
#include "sdk/error.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::client {
class ClientManager;
}

namespace ovix::sdk {

class HubClient;
class OvixDevice;

namespace typed_device {

/// One value type's conversions, over the value as an untyped pointer: `out` points to a `T`
/// that a successful read assigns, `value` to a `const T`.
struct ValueOps {
  /// The typed GET of the device resource `wire`.
  Result<void, client::ClientError> (*device_get)(const client::ClientManager& connection,
                                                  std::string_view wire, void* out);
  /// The typed SET of the device resource `wire`.
  Result<void, client::ClientError> (*device_set)(const client::ClientManager& connection,
                                                  std::string_view wire, const void* value);
  /// Decodes a value from a TOML node of the parameter store.
  Result<void, core::codec::TomlError> (*from_toml)(const toml::node& node, void* out);
  /// The TOML node of a value, for the parameter store.
  core::codec::TomlResult<std::unique_ptr<toml::node>> (*to_toml)(const void* value);
  /// The value's text in the GET and SET lines (`client::param_log_value`).
  std::optional<std::string> (*log_value)(std::string_view path, const void* value);
};

/// The typed GET of `path`: on success `out` holds the value.
Result<void, SdkError> get(const OvixDevice& device, std::string_view path, const ValueOps& ops,
                           void* out);

/// The typed SET of `path` to `value`.
Result<void, SdkError> set(const OvixDevice& device, std::string_view path, const ValueOps& ops,
                           const void* value);

/// What a typed subscription is made of once the checks have passed.
struct SubscribeParts {
  std::shared_ptr<SubscriptionHub> hub;
  HubReceiver receiver;
  /// 0 the compact form (every virtual topic), else the resource's encoding.
  std::uint8_t encoding = 0;
};

/// The typed virtual subscription of the value type (`subscribe_virtual<T>`).
using SubscribeVirtual = Result<HubReceiver, SdkError> (*)(SubscriptionHub& hub,
                                                           std::string_view device,
                                                           std::string_view topic,
                                                           HubClient& client);

/// The typed subscription of `topic` by a value type of schema id `schema_id`: the hub's
/// virtual pipeline through `subscribe_virtual` when the topic prefers it, else the real
/// resource (SUB access, schema 0 or `schema_id`).
Result<SubscribeParts, SdkError> subscribe(const OvixDevice& device, std::string_view topic,
                                           std::uint16_t schema_id,
                                           SubscribeVirtual subscribe_virtual);

}  // namespace typed_device
}  // namespace ovix::sdk
