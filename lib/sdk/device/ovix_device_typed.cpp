// The device handle's typed GET, SET and subscribe: one routine each over the value type,
// compiled here once for every type of the type table. Each only converts its value; the
// routing, checks, error mapping and log lines are ovix_device_typed_core.cpp's, compiled once.
// So little is left per type that one compilation of the whole list costs less than parsing
// the headers once per shard: this file is not sharded (lib/sdk/CMakeLists.txt).

#include <utility>

#include "client/manager/client_manager.hpp"
#include "client/typed/param_log.hpp"
#include "core/codec/toml.hpp"
#include "core/schema/shard.hpp"
#include "core/schema/types.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device/ovix_device_typed_core.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::sdk {
namespace {

template <class T>
Result<void, client::ClientError> device_get(const client::ClientManager& connection,
                                             std::string_view wire, void* out) {
  auto value = connection.template get<T>(wire);
  if (!value) return fail(std::move(value.error()));
  *static_cast<T*>(out) = std::move(*value);
  return {};
}

template <class T>
Result<void, client::ClientError> device_set(const client::ClientManager& connection,
                                             std::string_view wire, const void* value) {
  return connection.template set<T>(wire, *static_cast<const T*>(value));
}

template <class T>
Result<void, core::codec::TomlError> from_toml(const toml::node& node, void* out) {
  auto value = core::codec::from_toml_value<T>(node);
  if (!value) return fail(std::move(value.error()));
  *static_cast<T*>(out) = std::move(*value);
  return {};
}

template <class T>
core::codec::TomlResult<std::unique_ptr<toml::node>> to_toml(const void* value) {
  return core::codec::to_toml_value(*static_cast<const T*>(value));
}

template <class T>
std::optional<std::string> log_value(std::string_view path, const void* value) {
  return client::param_log_value(path, *static_cast<const T*>(value));
}

template <class T>
constexpr typed_device::ValueOps kValueOps{&device_get<T>, &device_set<T>, &from_toml<T>,
                                           &to_toml<T>, &log_value<T>};

}  // namespace

template <class T>
Result<T, SdkError> OvixDevice::get(std::string_view path) const {
  T value{};
  if (auto ok = typed_device::get(*this, path, kValueOps<T>, &value); !ok) {
    return fail(std::move(ok.error()));
  }
  return value;
}

template <class T>
Result<void, SdkError> OvixDevice::set(std::string_view path, const T& value) const {
  return typed_device::set(*this, path, kValueOps<T>, &value);
}

template <class T>
Result<Subscription<T>, SdkError> OvixDevice::subscribe(std::string_view topic) const {
  auto parts = typed_device::subscribe(*this, topic, core::schema_id_of<T>, &subscribe_virtual<T>);
  if (!parts) return fail(std::move(parts.error()));
  return Subscription<T>(std::move(parts->hub), serial_number(), std::string(topic),
                         std::move(parts->receiver), parts->encoding);
}

}  // namespace ovix::sdk

namespace ovix::core {

OVIX_SHARD_INSTANCES(EmitDeviceTyped, &sdk::OvixDevice::get<T>, &sdk::OvixDevice::set<T>,
                     &sdk::OvixDevice::subscribe<T>);

#define OVIX_INTERNAL_EMIT(T) template struct EmitDeviceTyped<T>;
OVIX_SCHEMA_TYPES(OVIX_INTERNAL_EMIT)
#undef OVIX_INTERNAL_EMIT

}  // namespace ovix::core
