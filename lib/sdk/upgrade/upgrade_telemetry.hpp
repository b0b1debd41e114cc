#pragma once

// What the upgrade asks of the device telemetry: an export of the device's event ring before
// the upgrade, and a note of the upgrade's outcome after it. Tests install their own steps; by
// default the export is the device telemetry ring export (skipped while telemetry is not
// started: "埋点引擎未初始化") and the note records the usage event "behavior.ota_result"
// ("success" or "fail") for the device.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "sdk/device/ovix_device.hpp"

namespace ovix::sdk {

/// A finished export.
struct TelemetryExportStats {
  std::uint64_t byte_count = 0;
  std::uint64_t frames = 0;
  std::uint64_t events = 0;
  std::uint64_t reported = 0;
  std::uint64_t round_trips = 0;
  std::uint64_t snapshot_retries = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t malformed_frames = 0;
  std::uint64_t unimportant_frames = 0;
};
/// An export that did not run: "埋点引擎未初始化", "上报开关关闭" or "设备无埋点能力".
struct TelemetryExportSkipped {
  std::string reason;
};
/// An export that failed after pulling what it could.
struct TelemetryExportFailed {
  std::string error;
  std::uint64_t frames = 0;
  std::uint64_t round_trips = 0;
  std::uint64_t elapsed_ms = 0;
};
using TelemetryExportOutcome =
    std::variant<TelemetryExportStats, TelemetryExportSkipped, TelemetryExportFailed>;

/// How long the upgrade waits for the export before it cancels it and goes on.
inline constexpr std::chrono::milliseconds kDefaultExportLimit = std::chrono::seconds(60);

/// The two steps. `export_before` runs on a thread of its own and stops early once `cancel`
/// is set; `after_upgrade` gets the serial number and whether the upgrade failed;
/// `export_limit` is the export's wait (zero: `kDefaultExportLimit`).
struct UpgradeTelemetry {
  std::function<TelemetryExportOutcome(const OvixDevice& device,
                                       const std::shared_ptr<std::atomic<bool>>& cancel)>
      export_before;
  std::function<void(const std::string& serial_number, bool failed)> after_upgrade;
  std::chrono::milliseconds export_limit{0};
};

struct ExportDone;
struct ExportSkipped;
struct ExportFailed;
/// The export's outcome in the upgrade's terms.
TelemetryExportOutcome upgrade_export_outcome(
    const std::variant<ExportDone, ExportSkipped, ExportFailed>& outcome);

/// Installs the telemetry layer's steps (empty members keep the defaults).
void set_upgrade_telemetry(UpgradeTelemetry steps);
/// The steps in force: the installed ones, else the defaults above.
UpgradeTelemetry upgrade_telemetry();

}  // namespace ovix::sdk
