// The device handle's typed GET, SET and subscribe: one routine each over the value type,
// compiled here once for every type of the type table.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "client/manager/client_manager.hpp"
#include "client/typed/instances.hpp"
#include "client/typed/param_log.hpp"
#include "core/codec/toml.hpp"
#include "core/schema/types.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/device_paths.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/hub_client.hpp"
#include "sdk/subscription_hub/subscription.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kTarget = "ovix_sdk::device";
constexpr std::string_view kHandModelPath = "calibration.hand_model_path";

SdkError conversion_failed(std::string_view path, const core::codec::TomlError& error) {
  std::string reason = error.message;
  if (!error.path.empty()) reason += fmt::format(" (in `{}`)", fmt::join(error.path, "."));
  return SdkError::internal(
      fmt::format("SdkParamStore type conversion failed for '{}': {}", path, reason));
}

// A custom hand model needs a named SDK user: the default user (empty id) always uses the
// built-in description.
Result<void, SdkError> require_named_user_for_hand_model_path(const SdkParamStore& store) {
  auto user = store.current_sdk_user_id();
  if (!user) return fail(SdkError::internal("SDK user is not available"));
  if (user->empty()) {
    return fail(SdkError::unsupported_operation(
        "the default SDK user does not support a custom hand_model_path: online IK always uses "
        "the built-in default URDF. Switch to a named SDK user (SdkManager::switch_user) before "
        "setting hand_model_path"));
  }
  return {};
}

}  // namespace

template <class T>
Result<T, SdkError> OvixDevice::get(std::string_view path) const {
  if (auto ok = validate_param_path(path); !ok) return fail(ok.error());
  if (!connection()->backend_is_connected()) return fail(SdkError::disconnected());
  warn_deprecated_param(device_name(), path);
  const std::string wire = param_path_to_wire(path);

  Result<T, SdkError> result = fail(SdkError::internal(""));
  if (auto entry = find_resource(wire)) {
    if ((entry->access & client::kAccessGet) == 0) {
      return fail(SdkError::access_denied(std::string(path), "GET"));
    }
    auto value = connection()->template get<T>(wire);
    if (value) {
      result = std::move(*value);
    } else {
      result = fail(attach_param_path(from_client_error(std::move(value.error())), path, "GET"));
    }
  } else if (native_rate_stream(wire)) {
    return fail(SdkError::path_not_found(std::string(path)));
  } else {
    auto stored = param_store()->get_value(path);
    if (!stored) {
      result = fail(std::move(stored.error()));
    } else if (auto value = core::codec::from_toml_value<T>(**stored)) {
      result = std::move(*value);
    } else {
      result = fail(conversion_failed(path, value.error()));
    }
  }

  if (result) {
    OVIX_LOG_INFO(kTarget, "[{}] GET {} -> {}", device_name(), path,
                  client::param_log_value(path, *result).value_or("ok"));
  } else {
    OVIX_LOG_INFO(kTarget, "[{}] GET {} -> err: {}", device_name(), path, result.error());
  }
  return result;
}

template <class T>
Result<void, SdkError> OvixDevice::set(std::string_view path, const T& value) const {
  const std::optional<std::string> shown = client::param_log_value(path, value);
  const std::string suffix = shown ? " = " + *shown : std::string();
  if (auto ok = validate_param_path(path); !ok) return ok;
  if (!connection()->backend_is_connected()) return fail(SdkError::disconnected());
  warn_deprecated_param(device_name(), path);
  if (path == kHandModelPath) {
    if (auto ok = require_named_user_for_hand_model_path(*param_store()); !ok) return ok;
  }
  const std::string wire = param_path_to_wire(path);

  auto log_result = [&](const Result<void, SdkError>& result) {
    if (result) {
      OVIX_LOG_INFO(kTarget, "[{}] SET {}{} -> ok", device_name(), path, suffix);
    } else {
      OVIX_LOG_INFO(kTarget, "[{}] SET {}{} -> err: {}", device_name(), path, suffix, result.error());
    }
  };

  if (auto entry = find_resource(wire)) {
    if ((entry->access & client::kAccessSet) == 0) {
      return fail(SdkError::access_denied(std::string(path), "SET"));
    }
    auto observation = begin_parameter_observation(param_observers(), path);
    Result<void, SdkError> result;
    if (auto sent = connection()->template set<T>(wire, value); !sent) {
      result = fail(attach_param_path(from_client_error(std::move(sent.error())), path, "SET"));
    }
    log_result(result);
    result = finish_parameter_observation(std::move(observation), std::move(result));
    if (result) reapply_stream_rate_after_gear_change(wire);
    return result;
  }
  if (native_rate_stream(wire)) return fail(SdkError::path_not_found(std::string(path)));

  // An SDK-side parameter: saved for the current user in the same call, so that a SET that
  // reports success is never lost with the process.
  Result<void, SdkError> result;
  auto node = core::codec::to_toml_value(value);
  if (!node) {
    result = fail(conversion_failed(path, node.error()));
  } else {
    result = param_store()->set_value_persisted(path, **node);
  }
  log_result(result);
  return result;
}

template <class T>
Result<Subscription<T>, SdkError> OvixDevice::subscribe(std::string_view topic) const {
  OVIX_LOG_INFO(kTarget, "[{}] SUBSCRIBE {}", device_name(), topic);
  if (auto ok = validate_topic_path(topic); !ok) return fail(ok.error());
  if (!connection()->backend_is_connected()) return fail(SdkError::disconnected());

  std::shared_ptr<HubClient> client = hub_client_for(connection());
  if (prefers_virtual_topic(topic)) {
    auto hub = SubscriptionHub::global();
    auto receiver = subscribe_virtual<T>(*hub, serial_number(), topic, *client);
    if (!receiver) return fail(std::move(receiver.error()));
    return Subscription<T>(std::move(hub), serial_number(), std::string(topic), std::move(*receiver), 0);
  }

  auto entry = find_resource(topic);
  if (!entry) return fail(SdkError::path_not_found(std::string(topic)));
  if ((entry->access & client::kAccessSub) == 0) {
    return fail(SdkError::access_denied(std::string(topic), "SUB"));
  }
  constexpr std::uint16_t expected = core::schema_id_of<T>;
  if (entry->schema_id != 0 && entry->schema_id != expected) {
    return fail(SdkError::schema_mismatch(expected, entry->schema_id, std::string(topic)));
  }
  auto hub = SubscriptionHub::global();
  auto receiver = hub->subscribe_real(serial_number(), topic, *client);
  if (!receiver) return fail(std::move(receiver.error()));
  return Subscription<T>(std::move(hub), serial_number(), std::string(topic), std::move(*receiver),
                         static_cast<std::uint8_t>(entry->encoding));
}

OVIX_TYPED_INSTANCES(EmitDeviceRoads, core::SchemaTypes, &OvixDevice::get<T>, &OvixDevice::set<T>,
                     &OvixDevice::subscribe<T>);

}  // namespace ovix::sdk
