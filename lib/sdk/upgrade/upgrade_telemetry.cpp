#include "sdk/upgrade/upgrade_telemetry.hpp"

#include <mutex>

namespace ovix::sdk {
namespace {

std::mutex& steps_mutex() {
  static std::mutex mutex;
  return mutex;
}

UpgradeTelemetry& installed() {
  static auto* steps = new UpgradeTelemetry();
  return *steps;
}

}  // namespace

void set_upgrade_telemetry(UpgradeTelemetry steps) {
  std::lock_guard lock(steps_mutex());
  installed() = std::move(steps);
}

UpgradeTelemetry upgrade_telemetry() {
  UpgradeTelemetry steps;
  {
    std::lock_guard lock(steps_mutex());
    steps = installed();
  }
  if (!steps.export_before) {
    steps.export_before = [](const OvixDevice&, const std::shared_ptr<std::atomic<bool>>&) -> TelemetryExportOutcome {
      return TelemetryExportSkipped{"埋点引擎未初始化"};
    };
  }
  if (!steps.after_upgrade) steps.after_upgrade = [](const std::string&, bool) {};
  return steps;
}

}  // namespace ovix::sdk
