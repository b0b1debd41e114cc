// The device handle's path operations and listings: what the device serves itself goes
// through the client connection, virtual resources come from the subscription hub.

#include <chrono>
#include <thread>

#include "base/log/log.hpp"
#include "client/manager/client_manager.hpp"
#include "client/typed/param_log.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/device_paths.hpp"
#include "sdk/device/handle_release.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {
namespace {

// Carries out reads, writes, actions and subscriptions by path. Parameter calls take a dotted
// path, check its form, convert it to the slash form for the client connection and turn client
// errors into SdkError with the caller's own path. Listings put the connection's resource table
// first and add the subscription hub's virtual rows, and the hidden-path check compares two such
// listings. After a native rate change, one method polls the device until the new rate shows up or
// a deadline passes, then has the hub set the stream's requested rate again.
constexpr auto kGearPollInterval = std::chrono::milliseconds(2);
// Upper bound for the gear polling. It is tested after a poll, so the real wait can run over by
// one sleep and one capability request. The timeout warning spells the value out as "60ms", so
// change both together.
constexpr auto kGearWait = std::chrono::milliseconds(60);

// Unpacks the access bit mask into separate flags: an entry with the get and set bits gives
// can_get and can_set true and the other three false.
DeviceResourceEntry device_row(const client::ResourceEntry& entry) {
  return DeviceResourceEntry{.path = entry.path,
                             .schema_id = entry.schema_id,
                             .can_get = (entry.access & client::kAccessGet) != 0,
                             .can_set = (entry.access & client::kAccessSet) != 0,
                             .can_sub = (entry.access & client::kAccessSub) != 0,
                             .can_pub = (entry.access & client::kAccessPub) != 0,
                             .can_exec = (entry.access & client::kAccessExec) != 0,
                             .real = true};
}

// The two flags are independent: one admits device entries marked internal, the other is handed to
// the hub for its own hidden rows. Device rows come before virtual ones, and the paths of the two
// halves are not compared, so nothing here removes a duplicate.
std::vector<DeviceResourceEntry> listing(const OvixDevice& device, bool hidden_device,
                                         bool hidden_virtual) {
  std::vector<DeviceResourceEntry> out;
  for (const client::ResourceEntry& entry : device.connection()->list_resource_infos()) {
    if (entry.internal && !hidden_device) continue;
    out.push_back(device_row(entry));
  }
  for (VirtualResourceRow& row : SubscriptionHub::global()->available_virtual_resources(
           device.serial_number(), hidden_virtual)) {
    // The path is moved out of the row, so row.path must not be read after this; the other fields
    // are unaffected.
    out.push_back(DeviceResourceEntry{.path = std::move(row.path),
                                      .schema_id = row.schema_id,
                                      .can_get = row.can_get,
                                      .can_set = row.can_set,
                                      .can_sub = row.can_sub,
                                      .can_pub = row.can_pub,
                                      .can_exec = row.can_exec,
                                      .real = false});
  }
  return out;
}

// Here a single flag governs hidden entries of both halves, unlike in listing().
std::vector<DeviceTopicEntry> topics(const OvixDevice& device, bool hidden) {
  std::vector<DeviceTopicEntry> out;
  for (const client::ResourceEntry& entry : device.connection()->list_resource_infos()) {
    if (entry.internal && !hidden) continue;
    const bool sub = (entry.access & client::kAccessSub) != 0;
    const bool pub = (entry.access & client::kAccessPub) != 0;
    // A resource that can neither be subscribed to nor published is a parameter or an action, not
    // a topic, and is left out.
    if (!sub && !pub) continue;
    out.push_back(DeviceTopicEntry{.path = entry.path,
                                   .schema_id = entry.schema_id,
                                   .can_sub = sub,
                                   .can_pub = pub,
                                   .real = true});
  }
  for (VirtualTopicRow& row :
       SubscriptionHub::global()->available_virtual_topics(device.serial_number(), hidden)) {
    out.push_back(DeviceTopicEntry{.path = std::move(row.path),
                                   .schema_id = row.schema_id,
                                   .can_sub = row.can_sub,
                                   .can_pub = row.can_pub,
                                   .is_global = row.is_global,
                                   .real = false});
  }
  return out;
}

// Takes the error by value so that callers can move it out of a result they are about to drop.
SdkError converted(client::ClientError error) { return from_client_error(std::move(error)); }

}  // namespace

Result<void, SdkError> OvixDevice::disconnect() const { return disconnect_device_handle(*this); }

// Falls back to a fixed name when the connection reports an empty protocol name, so the result is
// not empty.
std::string OvixDevice::model_name() const {
  const std::string& model = connection()->protocol_name();
  return model.empty() ? std::string("ovix-proto") : model;
}

Result<client::HardwareInfo, SdkError> OvixDevice::hardware_version() const {
  auto info = connection()->hardware_info();
  if (!info) return fail(converted(std::move(info.error())));
  return *info;
}

Result<client::TimeSyncResult, SdkError> OvixDevice::sync_time() const {
  auto result = connection()->sync_time();
  if (!result) return fail(converted(std::move(result.error())));
  return *result;
}

// Expects the wire form with '/' between levels; a dotted path has to go through
// param_path_to_wire first. Callers here pass it both with a leading slash (execute) and without
// one (prefers_virtual_topic).
std::optional<client::ResourceEntry> OvixDevice::find_resource(std::string_view wire_path) const {
  return connection()->find_resource_info(wire_path);
}

// Looks up the wire form but reports the dotted path the caller gave.
Result<void, SdkError> OvixDevice::require_device_resource(std::string_view dotted) const {
  if (!find_resource(param_path_to_wire(dotted)))
    return fail(SdkError::path_not_found(std::string(dotted)));
  return {};
}

// Asks about the device type, not this particular device: true means a definition exists, not that
// its inputs are currently present.
bool OvixDevice::is_virtual_resource(std::string_view name) const {
  return SubscriptionHub::global()->class_has_virtual_resource(device_type(), name);
}

// Returns nullopt when the catalog has no definition of that name for this device type.
std::optional<std::uint16_t> OvixDevice::virtual_resource_schema_id(std::string_view name) const {
  const VirtualCatalog& catalog = SubscriptionHub::global()->catalog();
  const VirtualResourceSpec* spec = catalog.find(device_type(), name);
  if (spec == nullptr) return std::nullopt;
  return spec->value_schema_id();
}

std::optional<std::string> OvixDevice::handler_refusal(std::string_view name) const {
  return SubscriptionHub::global()->handler_refusal(serial_number(), name);
}

std::vector<DeviceResourceEntry> OvixDevice::resource_list() const {
  return listing(*this, false, false);
}
// Includes the hidden rows of both halves; hidden_path_status relies on this being the wider
// listing.
std::vector<DeviceResourceEntry> OvixDevice::resource_names() const {
  return listing(*this, true, true);
}
// Shows hidden virtual rows while still leaving out the device's internal entries.
std::vector<DeviceResourceEntry> OvixDevice::resource_list_with_hidden_virtual() const {
  return listing(*this, false, true);
}
std::vector<DeviceTopicEntry> OvixDevice::topic_list() const { return topics(*this, false); }
std::vector<DeviceTopicEntry> OvixDevice::topic_list_all() const { return topics(*this, true); }

// Accepts dotted or slashed input with at most one leading slash: "/led.brightness" becomes
// "led.brightness" and then "led/brightness", the form the listings use.
HiddenPathStatus OvixDevice::hidden_path_status(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string wire = param_path_to_wire(path);
  for (DeviceResourceEntry& entry : resource_list()) {
    if (entry.path == wire) return {HiddenPathStatus::Kind::Visible, std::move(entry)};
  }
  // The wider listing also holds the visible rows, so a match here means hidden only because the
  // visible listing was searched first.
  for (const DeviceResourceEntry& entry : resource_names()) {
    if (entry.path == wire) return {HiddenPathStatus::Kind::Hidden, std::nullopt};
  }
  return {HiddenPathStatus::Kind::Unknown, std::nullopt};
}

// The form of the path is checked before the deprecation warning and the request, so a malformed
// path causes neither. A failed request is reported with the dotted path and the operation name.
Result<std::vector<std::uint8_t>, SdkError> OvixDevice::get_raw(std::string_view dotted) const {
  if (auto ok = validate_param_path(dotted); !ok) return fail(ok.error());
  warn_deprecated_param(device_name(), dotted);
  auto reply = connection()->get_resource_raw(param_path_to_wire(dotted));
  if (!reply) return fail(attach_param_path(converted(std::move(reply.error())), dotted, "GET"));
  return std::move(*reply);
}

// Takes a wire path as it is: no form check, no deprecation warning, and the error does not get
// the caller's path attached.
Result<std::vector<std::uint8_t>, SdkError> OvixDevice::get_raw_unchecked(
    std::string_view wire_path) const {
  auto reply = connection()->get_resource_raw(wire_path);
  if (!reply) return fail(converted(std::move(reply.error())));
  return std::move(*reply);
}

// Same order as get_raw: check the path, warn, then send. The payload is passed on without
// comparing it with the resource's schema.
Result<void, SdkError> OvixDevice::set_raw(std::string_view dotted,
                                           std::span<const std::uint8_t> payload) const {
  if (auto ok = validate_param_path(dotted); !ok) return ok;
  warn_deprecated_param(device_name(), dotted);
  auto done = connection()->set_resource_raw(param_path_to_wire(dotted), payload);
  if (!done) return fail(attach_param_path(converted(std::move(done.error())), dotted, "SET"));
  return {};
}

Result<void, SdkError> OvixDevice::set_raw_logged(std::string_view dotted,
                                                  std::span<const std::uint8_t> payload) const {
  // The log policy may withhold the payload. When it returns nothing the suffix stays empty and
  // the line shows the outcome alone; for a listed parameter, bytes 1 and 0x80 appear as " =
  // [1,128]".
  const std::optional<std::string> shown = client::param_log_bytes(dotted, payload);
  const std::string suffix = shown ? " = " + *shown : std::string();
  auto done = set_raw(dotted, payload);
  if (done) {
    OVIX_LOG_INFO(kDeviceTarget, "[{}] SET {}{} -> ok", device_name(), dotted, suffix);
  } else {
    OVIX_LOG_INFO(kDeviceTarget, "[{}] SET {}{} -> err: {}", device_name(), dotted, suffix,
                  done.error());
  }
  return done;
}

Result<void, SdkError> OvixDevice::execute(std::string_view topic) const {
  // Logged before any check, so refused attempts appear in the log too.
  OVIX_LOG_INFO(kDeviceTarget, "[{}] EXECUTE {}", device_name(), topic);
  if (auto ok = validate_topic_path(topic); !ok) return ok;
  const std::string slashed = "/" + std::string(topic);
  auto entry = find_resource(slashed);
  if (!entry) return fail(SdkError::path_not_found(std::string(topic)));
  // Checked against the known resource entry, so a resource that is not executable is refused
  // before anything is sent.
  if ((entry->access & client::kAccessExec) == 0) {
    return fail(SdkError::access_denied(std::string(topic), "ACTION"));
  }
  // An action is triggered by a set with an empty payload.
  auto done = connection()->set_resource_raw(slashed, {});
  if (!done) {
    // The request can still fail with this kind after the lookup succeeded; the error then names
    // the topic without the added slash.
    if (done.error().kind() == client::ClientError::Kind::PathNotFound) {
      return fail(SdkError::path_not_found(std::string(topic)));
    }
    return fail(converted(std::move(done.error())));
  }
  return {};
}

// Does not check the form of the topic itself. An unknown path is reported under the name the
// caller passed, other errors go through the general conversion.
Result<client::RawStream, SdkError> OvixDevice::subscribe_raw(std::string_view topic) const {
  auto stream = connection()->subscribe_resource_raw(topic);
  if (stream) return std::move(*stream);
  if (stream.error().kind() == client::ClientError::Kind::PathNotFound) {
    return fail(SdkError::path_not_found(std::string(topic)));
  }
  return fail(converted(std::move(stream.error())));
}

// Decides in three steps: without a virtual definition the answer is false, with a definition but
// no real resource it is true, and with both the real one wins only if it can be subscribed to and
// has the same schema.
bool OvixDevice::prefers_virtual_topic(std::string_view name) const {
  auto hub = SubscriptionHub::global();
  const VirtualResourceSpec* spec = hub->catalog().find(device_type(), name);
  if (spec == nullptr) return false;
  auto real = find_resource(name);
  if (!real) return true;
  const bool can_sub = (real->access & client::kAccessSub) != 0;
  const std::uint16_t virtual_id = spec->value_schema_id();
  // A schema id of 0 on the real resource is not accepted as a match, even if the virtual id were
  // 0 too.
  if (can_sub && real->schema_id != 0 && real->schema_id == virtual_id) {
    OVIX_LOG_INFO(kDeviceTarget,
                  "[{}] '{}' is provided by the device as a real resource; subscribing to it "
                  "instead of the virtual pipeline",
                  device_name(), name);
    return false;
  }
  OVIX_LOG_WARN(kDeviceTarget,
                "[{}] device provides real resource '{}' but it cannot shadow the virtual "
                "definition (can_sub={}, schema_id={:#06x}, virtual output {:#06x}); keeping "
                "virtual subscription",
                device_name(), name, can_sub, real->schema_id, virtual_id);
  return true;
}

// Reports failures through the log alone, so the caller's own operation is not affected by them.
// The wait blocks the calling thread.
void OvixDevice::reapply_stream_rate_after_gear_change(std::string_view wire_path) const {
  const std::optional<std::string_view> stream = native_rate_stream(wire_path);
  if (!stream) return;
  const std::string stream_path(*stream);

  // Reads the gear back from the device to learn which rate to wait for. If that fails the wait is
  // skipped, but the stream rate is still applied again below.
  auto gear = connection()->get<std::uint16_t>(wire_path);
  if (!gear) {
    OVIX_LOG_DEBUG(kDeviceTarget, "[{}] cannot read back '{}' to confirm the gear applied: {}",
                   device_name(), wire_path, converted(std::move(gear.error())));
  } else {
    const auto start = std::chrono::steady_clock::now();
    // Keeps the last rate seen: a later poll that fails does not clear it.
    std::optional<std::uint16_t> reported;
    for (;;) {
      auto caps = connection()->refresh_rate_capabilities();
      // Two checks, because the request can fail and can also succeed without a list.
      if (caps && *caps) {
        for (const client::RateCapability& cap : **caps) {
          std::string_view path = cap.path;
          if (path.starts_with('/')) path.remove_prefix(1);
          if (path == stream_path) {  // the first entry of that path counts
            reported = cap.native_hz;
            break;
          }
        }
      }
      // Compared before the deadline, so a rate that arrives on the last poll still counts. An
      // empty reported value does not equal any gear.
      if (reported == *gear) break;
      if (std::chrono::steady_clock::now() - start >= kGearWait) {
        OVIX_LOG_WARN(kDeviceTarget,
                      "[{}] gear {} Hz not applied within {} (device still reports {}); "
                      "re-applying the stream rate anyway",
                      device_name(), *gear, "60ms",
                      reported ? std::to_string(*reported) : std::string("none"));
        break;
      }
      std::this_thread::sleep_for(kGearPollInterval);
    }
  }

  auto hub = SubscriptionHub::global();
  auto current = hub->current_stream_rate(serial_number(), stream_path);
  // Either the hub returned an error or no rate was requested for this stream; in both cases there
  // is nothing to set again.
  if (!current || !*current) {
    OVIX_LOG_DEBUG(kDeviceTarget, "[{}] no stream rate to re-apply on '{}': {}", device_name(),
                   stream_path,
                   current ? std::string("no rate requested") : current.error().message());
    return;
  }
  auto applied = hub->set_stream_rate(serial_number(), stream_path, **current);
  if (!applied) {
    OVIX_LOG_WARN(kDeviceTarget,
                  "[{}] native rate changed but re-applying {} Hz on '{}' failed: {}; the gear is "
                  "in effect, the decimation is not",
                  device_name(), **current, stream_path, applied.error());
  }
}

}  // namespace ovix::sdk
