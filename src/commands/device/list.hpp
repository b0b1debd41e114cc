#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/target.hpp"
#include "commands/common/run_context.hpp"
#include "commands/device/list_report.hpp"
#include "output/operation_log.hpp"

namespace ovix::cli {

/// The rows of a scan (merged by serial number, filtered, classified, probed unless
/// `probe` is false, sorted), before the `--sn` check. `now_text` is the listing time written
/// into `last_seen`. The probes are waited for unless Ctrl+C comes first (`interrupted`, the
/// rows then unprobed).
struct ListedDevices {
  std::vector<DeviceListRow> rows;
  bool probed = false;
  std::size_t unprobed = 0;
  bool interrupted = false;
};
ListedDevices list_found_devices(const DeviceSelection& selection,
                                 const std::vector<FoundDevice>& found,
                                 const std::vector<HostAddress>& host_networks, bool probe,
                                 const std::string& now_text);

/// The line that repeats the listing with a larger time-out: "ovix device list", the
/// selection as given, " --no-probe" when given and " --timeout {}".
std::string device_list_retry_line(const RunTarget& target, bool no_probe, double timeout_seconds);

/// `device list`: prints the report (also on failure in the JSON modes) and returns the exit
/// code, or the failure for the main task to print (human mode).
CommandResult run_device_list(const DeviceSelection& selection, bool no_probe,
                              OperationContext& outcome);

}  // namespace ovix::cli
