/*
 * Supplies the upgrade with a complete set of telemetry steps and translates the ring export's
 * outcome into the upgrade's own types. Setter and getter share one process-wide value behind a
 * mutex. The getter copies it and fills the gaps in the copy, so the defaults are not stored and a
 * later install shows at the next call. The default export step passes its result through the
 * translation.
 */
#include "sdk/upgrade/upgrade_telemetry.hpp"

#include <mutex>

#include "sdk/telemetry/device_source/event_source.hpp"
#include "sdk/telemetry/device_source/ring_export.hpp"
#include "sdk/telemetry/telemetry_worker.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::sdk {
namespace {

std::mutex& steps_mutex() {
  static std::mutex mutex;
  return mutex;
}

UpgradeTelemetry& installed() {
  // Allocated once and not deleted, so the steps remain usable while other static objects are
  // destroyed at exit.
  static auto* steps = new UpgradeTelemetry();
  return *steps;
}

}  // namespace

TelemetryExportOutcome upgrade_export_outcome(const ExportOutcome& outcome) {
  if (const auto* done = std::get_if<ExportDone>(&outcome)) {
    const ExportStats& s = done->stats;
    // Filled by position: the order must match the field order of `TelemetryExportStats`, since
    // all the fields are plain counts.
    return TelemetryExportStats{s.byte_count, s.frames,           s.events,
                                s.reported,   s.round_trips,      s.snapshot_retries,
                                s.elapsed_ms, s.malformed_frames, s.unimportant_frames};
  }
  if (const auto* skipped = std::get_if<ExportSkipped>(&outcome)) {
    return TelemetryExportSkipped{std::string(skip_reason_text(skipped->reason))};
  }
  const auto& failed = std::get<ExportFailed>(outcome);
  return TelemetryExportFailed{failed.error.message(), failed.stats.frames,
                               failed.stats.round_trips, failed.stats.elapsed_ms};
}

void set_upgrade_telemetry(UpgradeTelemetry steps) {
  std::lock_guard lock(steps_mutex());
  installed() = std::move(steps);
}

UpgradeTelemetry upgrade_telemetry() {
  UpgradeTelemetry steps;
  {
    // The lock covers just the copy; the steps themselves run later, without it.
    std::lock_guard lock(steps_mutex());
    steps = installed();
  }
  if (!steps.export_before) {
    steps.export_before =
        [](const OvixDevice& device,
           const std::shared_ptr<std::atomic<bool>>& cancel) -> TelemetryExportOutcome {
      const auto [initialized, enabled] = telemetry_switches();
      const std::string serial = device.serial_number();
      // The callback refers to the local `serial`, so it must not be called after the export has
      // returned.
      const ExportOutcome outcome = run_device_telemetry_export(
          ring_access_of(device), *cancel, initialized, enabled && device_telemetry_enabled(),
          [&serial](const ReassembledEvent& event) {
            return report_device_event(event, serial, true);
          });
      return upgrade_export_outcome(outcome);
    };
  }
  if (steps.export_limit <= std::chrono::milliseconds::zero())
    steps.export_limit = kDefaultExportLimit;
  if (!steps.after_upgrade) {
    steps.after_upgrade = [](const std::string& serial_number, bool failed) {
      record_ota_result(OtaResult{failed ? "fail" : "success"}, serial_number);
    };
  }
  return steps;
}

}  // namespace ovix::sdk
