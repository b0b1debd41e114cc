// The device handle's typed GET, SET and subscribe apart from the value type's conversions
// (ovix_device_typed.cpp holds the typed routines that call these).

#include "sdk/device/ovix_device_typed_core.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "client/manager/client_manager.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/device_paths.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/hub_client.hpp"

namespace ovix::sdk::typed_device {
namespace {

// Compared with the path as the caller wrote it, not with its wire form.
constexpr std::string_view kHandModelPath = "calibration.hand_model_path";

// Adds the place inside the value when the decoder gives one: the parts "a" and "b" append " (in
// `a.b`)".
SdkError conversion_failed(std::string_view path, const core::codec::TomlError& error) {
  std::string reason = error.message;
  if (!error.path.empty()) reason += fmt::format(" (in `{}`)", fmt::join(error.path, "."));
  return SdkError::internal(
      fmt::format("SdkParamStore type conversion failed for '{}': {}", path, reason));
}

// A custom hand model needs a named SDK user: the default user (empty id) always uses the
// built-in description.
Result<void, SdkError> require_named_user_for_hand_model_path(const SdkParamStore& store) {
  // Two different refusals: no resolved user is an internal error, while a resolved user with an
  // empty id is an unsupported operation.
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

// A refusal before the read (bad path, no connection, no GET access, a native rate stream) returns
// at once and skips the result line at the end; only an attempted read logs its outcome.
Result<void, SdkError> get(const OvixDevice& device, std::string_view path, const ValueOps& ops,
                           void* out) {
  if (auto ok = validate_param_path(path); !ok) return ok;
  if (!device.connection()->backend_is_connected()) return fail(SdkError::disconnected());
  warn_deprecated_param(device.device_name(), path);
  // The wire form is for the device's resources. The store is asked with the caller's own path.
  const std::string wire = param_path_to_wire(path);

  Result<void, SdkError> result;
  // A resource the device lists wins over the store, even when access is then refused: a denied
  // GET does not fall back to a stored value.
  if (auto entry = device.find_resource(wire)) {
    if ((entry->access & client::kAccessGet) == 0) {
      return fail(SdkError::access_denied(std::string(path), "GET"));
    }
    if (auto got = ops.device_get(*device.connection(), wire, out); !got) {
      result = fail(attach_param_path(from_client_error(std::move(got.error())), path, "GET"));
    }
  } else if (native_rate_stream(wire)) {
    // Stops here so that such a path is never looked up in the store.
    return fail(SdkError::path_not_found(std::string(path)));
  } else {
    auto stored = device.param_store()->get_value(path);
    if (!stored) {
      result = fail(std::move(stored.error()));
    } else if (auto read = ops.from_toml(**stored, out); !read) {
      result = fail(conversion_failed(path, read.error()));
    }
  }

  // The value is formatted only on success, because a failed read leaves nothing meaningful in
  // `out`. A type without log text shows "ok".
  if (result) {
    OVIX_LOG_INFO(kDeviceTarget, "[{}] GET {} -> {}", device.device_name(), path,
                  ops.log_value(path, out).value_or("ok"));
  } else {
    OVIX_LOG_INFO(kDeviceTarget, "[{}] GET {} -> err: {}", device.device_name(), path,
                  result.error());
  }
  return result;
}

Result<void, SdkError> set(const OvixDevice& device, std::string_view path, const ValueOps& ops,
                           const void* value) {
  // With the text "3" the line reads "SET path = 3 -> ok"; without text the suffix is empty and it
  // reads "SET path -> ok".
  const std::optional<std::string> shown = ops.log_value(path, value);
  const std::string suffix = shown ? " = " + *shown : std::string();
  if (auto ok = validate_param_path(path); !ok) return ok;
  if (!device.connection()->backend_is_connected()) return fail(SdkError::disconnected());
  warn_deprecated_param(device.device_name(), path);
  // Checked before the routing, so the rule holds whether the device or the store would take the
  // value, and nothing is written when it fails.
  if (path == kHandModelPath) {
    if (auto ok = require_named_user_for_hand_model_path(*device.param_store()); !ok) return ok;
  }
  const std::string wire = param_path_to_wire(path);

  auto log_result = [&](const Result<void, SdkError>& result) {
    if (result) {
      OVIX_LOG_INFO(kDeviceTarget, "[{}] SET {}{} -> ok", device.device_name(), path, suffix);
    } else {
      OVIX_LOG_INFO(kDeviceTarget, "[{}] SET {}{} -> err: {}", device.device_name(), path, suffix,
                    result.error());
    }
  };

  if (auto entry = device.find_resource(wire)) {
    if ((entry->access & client::kAccessSet) == 0) {
      return fail(SdkError::access_denied(std::string(path), "SET"));
    }
    // Begun after the access check and before the send: a denied SET produces no events, and
    // observers hear of the start before the device gets the value.
    auto observation = begin_parameter_observation(device.param_observers(), path);
    Result<void, SdkError> result;
    if (auto sent = ops.device_set(*device.connection(), wire, value); !sent) {
      result = fail(attach_param_path(from_client_error(std::move(sent.error())), path, "SET"));
    }
    // Logged first because the next step takes the result over by move. The line therefore shows
    // the device's own answer.
    log_result(result);
    result = finish_parameter_observation(std::move(observation), std::move(result));
    // Tests the result handed back by the observation, which is also what the caller gets. A
    // failed SET leaves the stream rate alone.
    if (result) device.reapply_stream_rate_after_gear_change(wire);
    return result;
  }
  if (native_rate_stream(wire)) return fail(SdkError::path_not_found(std::string(path)));

  // An SDK-side parameter: saved for the current user in the same call, so that a SET that
  // reports success is never lost with the process.
  Result<void, SdkError> result;
  // A value that can't be converted never reaches the store, so the stored one stays as it was.
  auto node = ops.to_toml(value);
  if (!node) {
    result = fail(conversion_failed(path, node.error()));
  } else {
    result = device.param_store()->set_value_persisted(path, **node);
  }
  log_result(result);
  return result;
}

Result<SubscribeParts, SdkError> subscribe(const OvixDevice& device, std::string_view topic,
                                           std::uint16_t schema_id,
                                           SubscribeVirtual subscribe_virtual) {
  // Logged before the checks, so refused subscriptions leave a line as well.
  OVIX_LOG_INFO(kDeviceTarget, "[{}] SUBSCRIBE {}", device.device_name(), topic);
  if (auto ok = validate_topic_path(topic); !ok) return fail(ok.error());
  if (!device.connection()->backend_is_connected()) return fail(SdkError::disconnected());

  std::shared_ptr<HubClient> client = hub_client_for(device.connection());
  // Decided before the resource lookup, so a virtual topic needs no entry on the device, and the
  // access and schema checks below do not apply to it.
  if (device.prefers_virtual_topic(topic)) {
    auto hub = SubscriptionHub::global();
    auto receiver = subscribe_virtual(*hub, device.serial_number(), topic, *client);
    if (!receiver) return fail(std::move(receiver.error()));
    return SubscribeParts{std::move(hub), std::move(*receiver), 0};
  }

  auto entry = device.find_resource(topic);
  if (!entry) return fail(SdkError::path_not_found(std::string(topic)));
  if ((entry->access & client::kAccessSub) == 0) {
    return fail(SdkError::access_denied(std::string(topic), "SUB"));
  }
  // A resource with schema 0 accepts any value type. Otherwise the ids must match: a type with id
  // 0x0101 is refused on a resource with 0x0100.
  if (entry->schema_id != 0 && entry->schema_id != schema_id) {
    return fail(SdkError::schema_mismatch(schema_id, entry->schema_id, std::string(topic)));
  }
  auto hub = SubscriptionHub::global();
  auto receiver = hub->subscribe_real(device.serial_number(), topic, *client);
  if (!receiver) return fail(std::move(receiver.error()));
  // The hub travels with the receiver, so the subscription built from these parts shares ownership
  // of it.
  return SubscribeParts{std::move(hub), std::move(*receiver),
                        static_cast<std::uint8_t>(entry->encoding)};
}

}  // namespace ovix::sdk::typed_device
