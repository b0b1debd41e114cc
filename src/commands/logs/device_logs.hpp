#pragma once

// What `logs dump` and `logs export` read from a device besides its snapshot: its flash log,
// exported by the SDK into a scratch folder and moved to its name beside the snapshot, and
// the rules that turn the two steps' outcomes into a device's status.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"

namespace ovix::cli::logs {

/// The failure of a device request that the command's stop kept from going out. Every device
/// request of `logs dump` and `logs export` goes through `base::unless_stopped` with it, so
/// that none goes out after their stop.
inline sdk::SdkError stopped_request_error() { return sdk::SdkError::internal("interrupted"); }

/// What the flash-log step gave: the file, the device's lack of a flash log, or the failure.
struct FlashOutcome {
  std::optional<std::filesystem::path> path;
  bool unsupported = false;
  std::optional<std::string> error;
};

/// The SDK's flash-log export into a fresh scratch folder inside `dir`, the file then moved to
/// "<sn>_<stamp>_flash.jsonl" (the serial number made file-safe); the scratch folder goes in
/// every case. The device's lack of a flash log is `unsupported`, no error; every other failure
/// is "flash log export failed: <cause>". Once `stopped` holds (the command is being stopped) the
/// export reads no further and fails.
FlashOutcome export_device_flash_log(const sdk::OvixDevice& device,
                                     const std::filesystem::path& dir, const std::string& sn,
                                     const std::string& stamp,
                                     const std::function<bool()>& stopped = {});

/// The error of a device whose steps failed: "snapshot: <a>; flash: <b>" with both, else the
/// one given, else none.
std::optional<std::string> combine_step_errors(const std::optional<std::string>& snapshot,
                                               const std::optional<std::string>& flash);

inline constexpr std::string_view kFlashUnsupportedText =
    "device does not support flash log export";
inline constexpr std::string_view kDeviceLogsUnsupportedText = "device logs are not supported";

/// A device's status and error after its steps.
struct DeviceStepStatus {
  std::string status;  ///< "ok", "skipped" or "failed"
  std::optional<std::string> error;
};

/// The status of a device whose kind has device logs: "ok" without a step error or a missing
/// flash log, else "failed" with the combined errors; a missing flash log then gives "skipped"
/// when every device is dumped and none of its snapshot was written, and the error "device
/// does not support flash log export" when the devices were selected.
DeviceStepStatus device_step_status(const std::optional<std::string>& snapshot_error,
                                    const std::optional<std::string>& flash_error,
                                    bool flash_unsupported, bool snapshot_written,
                                    bool all_devices);

/// The status of a device whose kind has no device logs: "skipped" when every device is
/// dumped, else "failed" with "device logs are not supported".
DeviceStepStatus no_device_logs_status(bool all_devices);

}  // namespace ovix::cli::logs
