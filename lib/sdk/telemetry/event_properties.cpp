/*
 * Builds the property object of a usage event and hands it to the telemetry by the chosen path.
 * record_event looks up the device's context and, when it finds one, passes the event on to
 * record_device_event; otherwise it captures the event without device keys. Both test whether the
 * event is to be dropped before they build it, because building takes a number from the sequence
 * that all events of the process share.
 */
#include "sdk/telemetry/event_properties.hpp"

#include <atomic>

#include "base/log/log.hpp"
#include "base/sha256.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kContextTarget = "ovix_sdk::telemetry::context";

std::atomic<std::uint64_t>& sequence_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// A missing field and one that is not a string both give an empty string, which the builder later
// leaves out of the event.
std::string text_field(const base::json::Object& fields, std::string_view key) {
  const base::json::Value* value = fields.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

std::string_view event_category_name(EventCategory category) noexcept {
  switch (category) {
    case EventCategory::Behavior:
      return "behavior";
    case EventCategory::Status:
      return "status";
    case EventCategory::Data:
      return "data";
    case EventCategory::Error:
      return "error";
  }
  // Reached only when the argument holds a value that is not one of the enumerators.
  return "behavior";
}

DeviceEventKeys device_event_keys(std::string_view serial_number,
                                  const DeviceTelemetryContext& context) {
  DeviceEventKeys keys;
  if (const base::json::Value* type = context.fields.find("device_type");
      type != nullptr && type->is_number()) {
    // A number that does not convert to an unsigned value becomes 0 and, like any unlisted number,
    // leaves the type unset. This numbering is not that of the soft-limit batches: here 1 is the
    // glove, there it is the hand.
    switch (type->as_number().as_u64().value_or(0)) {
      case 1:
        keys.device_type = "glove";
        break;
      case 2:
        keys.device_type = "hand2";
        break;
      case 3:
        keys.device_type = "hand1";
        break;
      default:
        break;
    }
  }
  keys.device_side = text_field(context.fields, "device_side");
  keys.firmware_version = text_field(context.fields, "firmware_version");
  // The event carries this digest in place of the serial number itself.
  keys.sn = base::sha256_hex(serial_number);
  return keys;
}

base::json::Object build_event_properties(base::json::Value payload, EventCategory category,
                                          const std::optional<AppContext>& app,
                                          const std::optional<DeviceEventKeys>& device) {
  // A missing application context does not drop the event; it is built without the two keys.
  if (!app) {
    OVIX_LOG_WARN(kContextTarget,
                  "telemetry: AppContext 未定型，事件缺 plat_source / software_version");
  }
  // The members in key order (device_side, device_type, event_type, firmware_version,
  // payload, plat_source, seq, sn, software_version), so that the object takes them as they are.
  std::vector<base::json::Member> members;
  // Nine is the number of keys when everything is present, so the vector does not grow.
  members.reserve(9);
  const auto add = [&](std::string_view key, base::json::Value value) {
    members.push_back(base::json::Member{std::string(key), std::move(value)});
  };
  // The device keys are added in several places rather than together because the members must be
  // appended in key order. A new key has to go in at its sorted position.
  if (device) {
    if (!device->device_side.empty()) add("device_side", device->device_side);
    if (device->device_type) add("device_type", *device->device_type);
  }
  add("event_type", std::string(event_category_name(category)));
  if (device && !device->firmware_version.empty())
    add("firmware_version", device->firmware_version);
  if (payload.is_object() && !payload.as_object().empty()) add("payload", std::move(payload));
  if (app) add("plat_source", app->plat_source);
  // fetch_add returns the value before the increment, so the first event of the process gets 0,
  // and concurrent callers get different numbers.
  add("seq", base::json::Value(sequence_counter().fetch_add(1)));
  if (device) add("sn", device->sn);
  if (app) add("software_version", app->software_version);
  return base::json::Object::from_members(std::move(members));
}

namespace {

void capture(std::string_view name, base::json::Object properties, CapturePath path,
             Telemetry& telemetry) {
  base::json::Value value(std::move(properties));
  if (path == CapturePath::Disk) {
    telemetry.capture_to_disk(name, std::move(value));
  } else {
    telemetry.capture(name, value);
  }
}

}  // namespace

void record_event(std::string_view name, EventCategory category, base::json::Value payload,
                  std::optional<std::string_view> serial_number, CapturePath path,
                  Telemetry& telemetry, const DeviceTelemetryRegistry& registry) {
  if (!telemetry.started()) return;
  if (serial_number) {
    // A serial number without a registered context does not drop the event: it falls through and
    // is captured with no device keys, not even "sn".
    if (auto context = registry.context(*serial_number)) {
      record_device_event(name, category, payload, *serial_number, *context, path, telemetry);
      return;
    }
  }
  capture(
      name,
      build_event_properties(std::move(payload), category, telemetry.app_context(), std::nullopt),
      path, telemetry);
}

void record_device_event(std::string_view name, EventCategory category,
                         const base::json::Value& payload, std::string_view serial_number,
                         const DeviceTelemetryContext& context, CapturePath path,
                         Telemetry& telemetry) {
  // The start check is repeated because callers can come here directly, without record_event.
  // Returning before the build also means that a dropped event leaves no gap in the sequence.
  if (!telemetry.started() || device_reported_elsewhere(context)) return;
  capture(name,
          build_event_properties(payload, category, telemetry.app_context(),
                                 device_event_keys(serial_number, context)),
          path, telemetry);
}

void record_params_update_event(std::string_view key, std::string_view sn, Telemetry& telemetry,
                                const DeviceTelemetryRegistry& registry) {
  record_event("behavior.params_update", EventCategory::Behavior,
               base::json::Value::object({{"param_key", std::string(key)}}), sn,
               CapturePath::Worker, telemetry, registry);
}

}  // namespace ovix::sdk
