/*
 * Hooks a device into the telemetry sources when it connects and sends its last reports when it
 * leaves. The serial number is the key throughout, and the sequence of the registered context
 * serves as a stamp that tells one registration of a serial from another. Registration passes that
 * stamp to the sources, the task start looks it up again, and the close uses it to fetch the final
 * interval reports. Registration has to come before the task start, which looks for a registered
 * count source.
 */
#include "sdk/telemetry/device_source/device_sources.hpp"

#include "core/device_class.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/faults/code_tracking.hpp"
#include "sdk/telemetry/device_source/event_source.hpp"
#include "sdk/telemetry/device_source/registries.hpp"
#include "sdk/telemetry/device_source/soft_limit.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace ovix::sdk {
namespace {

// Values above 1 share one text, so 2 and 7 both give "error".
std::string_view close_reason_text(std::uint8_t close_kind) {
  switch (close_kind) {
    case 0:
      return "active";
    case 1:
      return "timeout";
    default:
      return "error";
  }
}

void record_interval(std::string_view name, std::string_view serial,
                     const DeviceTelemetryContext& context,
                     const std::optional<FaultIntervalReport>& report) {
  if (!report || !device_telemetry_enabled()) return;
  record_device_event(name, EventCategory::Error, to_json(*report), serial, context,
                      CapturePath::Disk);
}

}  // namespace

bool telemetry_sink_initialised() { return process_telemetry().identity().has_value(); }

std::optional<std::uint8_t> telemetry_device_code(std::uint8_t device_class) noexcept {
  if (device_class == core::kDeviceClassHand2) return kHandReportKind;
  if (device_class == core::kDeviceClassGlove) return kGloveReportKind;
  return std::nullopt;
}

std::optional<std::uint64_t> device_telemetry_stamp(std::string_view serial) {
  auto context = DeviceTelemetryRegistry::process().context(serial);
  if (!context) return std::nullopt;
  return context->sequence;
}

// The conditions are all tested before the first source is registered, so a false return leaves no
// partly registered device behind.
bool register_device_telemetry_sources(const OvixDevice& device) {
  if (!telemetry_sink_initialised()) return false;
  const auto code = telemetry_device_code(device.device_type());
  if (!code || !device.find_resource("hms_codes")) return false;
  const std::string& sn = device.serial_number();
  const auto& registry = DeviceTelemetryRegistry::process();
  const auto context = registry.context(sn);
  if (!context || device_reported_elsewhere(registry, sn)) return false;
  const std::uint64_t stamp = context->sequence;
  register_mtbf_device(sn, stamp, *code);
  register_code_tracking(sn, stamp, *code);
  if (device.find_resource("mtbd_periods")) register_mtbd_source(sn, stamp, *code);
  register_diagnostics_source(sn, stamp, *code);
  if (device.find_resource("telemetry/code_counts")) register_code_count_source(sn, stamp, *code);
  start_soft_limit_batch(sn, stamp, *code);
  return true;
}

void start_device_telemetry_tasks(const OvixDevice& device) {
  if (!telemetry_sink_initialised()) return;
  const std::string& sn = device.serial_number();
  const auto stamp = device_telemetry_stamp(sn);
  if (stamp && code_count_source_for(sn, *stamp)) spawn_code_count_task(device, *stamp);
  // The event task starts even without a context; the flag tells it that the 0 passed then is a
  // filler and not a stamp.
  spawn_device_event_source_task(device, stamp.has_value(), stamp.value_or(0));
}

void record_device_close_telemetry(std::string_view serial, std::uint8_t close_kind) {
  auto& registry = DeviceTelemetryRegistry::process();
  const auto context = registry.context(serial);
  // Marking the context lets one caller through per registration, so a second close of the same
  // connection ends here and adds no duplicate events.
  if (!context || !registry.mark_reported_once(serial)) return;
  // The sources are released before the sink check, so the serial leaves them even in a process
  // whose telemetry was not started.
  unregister_diagnostics_source(serial);
  forget_code_count_source(serial);
  auto soft_limits = take_soft_limit_batch(serial);
  if (!telemetry_sink_initialised()) return;
  // Everything below is recorded with the context taken above: the release may remove the
  // registered one while the close is being reported from another thread.
  if (soft_limits && device_telemetry_enabled()) {
    record_device_event("status.joint_softlimit", EventCategory::Status, to_json(*soft_limits),
                        serial, *context, CapturePath::Disk);
  }
  // The closing report is built before record_interval looks at the switch, so the tracker is
  // asked for it even when nothing gets recorded.
  record_interval("error.mtbf_report", serial, *context,
                  mtbf_closing_report(serial, context->sequence));
  record_interval("error.mtbd_report", serial, *context,
                  mtbd_closing_report(serial, context->sequence));
  record_device_event(
      "behavior.connect_close", EventCategory::Behavior,
      base::json::Value::object({{"reason", std::string(close_reason_text(close_kind))}}), serial,
      *context, CapturePath::Disk);
}

}  // namespace ovix::sdk
