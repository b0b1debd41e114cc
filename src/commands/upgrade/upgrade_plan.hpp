#pragma once

// What `upgrade` installs on one device and how: the transition versions some devices must run
// before a newer firmware, the plan of one or two steps, and the flash step that reconnects,
// re-checks the device and runs the SDK's "upgrade" action under the device's time budget.

#include <any>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/write.hpp"
#include "cli/target.hpp"
#include "commands/upgrade/firmware_source.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli {

struct DeviceSession;
class OperationContext;

/// One device's line of the installation report. JSON members: sn, status, firmware_before,
/// firmware_git_hash_before, firmware_expected, firmware_after, firmware_git_hash_after,
/// duration_s, note, error; absent values null, but the two build commits are left out.
struct UpgradeRow {
  std::string sn;
  std::string status;  ///< "ok", "failed", "skipped", or "interrupted" (cut short by the stop)
  std::optional<std::string> firmware_before;
  std::optional<std::string> firmware_expected;
  std::optional<std::string> firmware_after;
  std::optional<std::uint64_t> duration_s;
  std::optional<std::string> note;
  std::optional<std::string> error;
  /// The device's firmware build commits before and after, where the device names them.
  std::optional<std::string> firmware_git_hash_before;
  std::optional<std::string> firmware_git_hash_after;
  friend bool operator==(const UpgradeRow&, const UpgradeRow&) = default;
};
void write_json(base::json::Writer& writer, const UpgradeRow& row);

UpgradeRow failed_row(std::string sn, std::string error,
                      std::optional<std::string> before = std::nullopt);
UpgradeRow skipped_row(std::string sn, std::string note,
                       std::optional<std::string> before = std::nullopt);
UpgradeRow interrupted_row(std::string sn, std::string error,
                           std::optional<std::string> before = std::nullopt);

/// The error of the row of a device whose upgrade the stop came before.
inline constexpr std::string_view kStoppedBeforeUpgrade =
    "stopped before the upgrade began; the firmware is unchanged";

/// The per-device time budget.
inline constexpr std::chrono::seconds kDeviceBudget{300};
inline constexpr std::string_view kTimedOut =
    "upgrade did not finish in time; the device may be stuck or unreachable";

std::optional<std::string> transition_threshold(std::uint16_t type_code, std::string_view target);
bool transition_required(std::uint16_t type_code, const std::optional<std::string>& current,
                         std::string_view target);
bool transition_undeterminable(std::uint16_t type_code, const std::optional<std::string>& current,
                               std::string_view target);
std::optional<std::string> minimum_version_for(std::uint16_t type_code, std::string_view target);

/// "cli-upgrade-" and a process-wide counter from 0.
std::string next_upgrade_label();

/// The identity sent to the catalog, read from an open session.
SourceResult<FirmwareQuery> read_firmware_identity(const DeviceSession& session);

struct DeviceProbe {
  TargetRef target;
  std::string sn;
  std::optional<std::string> current_version;
  std::uint16_t device_type = 0;
  FirmwareQuery query;
};

struct UpgradeStep {
  TargetRef target;
  FirmwareInfo firmware;
  std::optional<std::string> current_version;
  std::optional<std::string> transition_version;
  std::optional<std::string> minimum_version;
  bool downgrade = false;
  FirmwareQuery query;
  friend bool operator==(const UpgradeStep&, const UpgradeStep&) = default;
};
using DevicePlan = std::vector<UpgradeStep>;

struct FlashSource {
  SourceKind kind = SourceKind::Catalog;
  std::filesystem::path image;
  // catalog
  std::optional<std::string> transition_version;
  std::optional<std::string> minimum_version;
  std::string version;
  FirmwareQuery query;
  // verified
  std::optional<Manifest> manifest;
};

/// What the flash step and the planning probe need from the command: the selection (SDK
/// manager, scan targets), the output mode, where the SDK looks for a device after its
/// restart (none: its default scan), and the run's record for the operation log, which names
/// each device the run connects to (the last one wins; none: nothing is recorded).
struct FlashEnvironment {
  DeviceSelection selection;
  OutputMode mode = OutputMode::Human;
  std::optional<std::any> rescan;
  std::shared_ptr<OperationContext> outcome;
};

/// Names the device of `session`, its serial number and device type, in `outcome` (the run's
/// record for the operation log); nothing without one.
void record_upgrade_device(OperationContext* outcome, const DeviceSession& session);

/// Either a plan or the row that says why nothing is installed.
using PlanOutcome = std::variant<DevicePlan, UpgradeRow>;

/// The plan of one device, deciding from an already read probe and catalog (no I/O).
PlanOutcome plan_from_probe(const DeviceProbe& probe, const std::vector<FirmwareInfo>& catalog,
                            const std::optional<std::string>& to, bool force);

asio::awaitable<PlanOutcome> plan_device_upgrade(const FlashEnvironment& env,
                                                 const TargetRef& target,
                                                 const std::optional<std::string>& to, bool force);
/// The plan's steps in turn; a stop before a step begins ends the row "interrupted" there.
/// Stopped before the target's step, once the transition's step installed its firmware, the
/// row says so and names the firmware read back after it.
asio::awaitable<UpgradeRow> run_device_plan(const FlashEnvironment& env, const DevicePlan& plan,
                                            bool force);
/// One flash: connect, re-check and the SDK's "upgrade" action. A stop before the action begins
/// leaves the device alone ("interrupted", `kStoppedBeforeUpgrade`); one during it cuts it short
/// ("interrupted", where it stopped), unless the action had reported itself done, or the device
/// had taken the whole image: the flash then runs on to its end (a second Ctrl+C still cuts it
/// short) and is reported as the flash it was.
asio::awaitable<UpgradeRow> flash_step(const FlashEnvironment& env, const FlashSource& source,
                                       const TargetRef& target, bool force,
                                       std::chrono::steady_clock::time_point deadline);

/// The "failed" row of an installation error, with the device-type hint where the text
/// suggests a wrong image.
UpgradeRow explain_flash_error(std::string sn, std::optional<std::string> before,
                               std::optional<std::string> expected, std::string error);

/// The progress callback of the flash step: "upgrade" events set the bar and its message;
/// with `lines`, each new state name is printed on standard output once.
sdk::ProgressCallback upgrade_progress_callback(std::string sn,
                                                std::shared_ptr<class ProgressBar> bar, bool lines);

/// `inner`, setting `sent` at the "upgrade" transfer's report of the last chunk but one answered
/// (or of the last), by its chunk counts: the transfer sends the last chunk before it waits for
/// anything again, so from that report on the device has been sent the whole image, and it may
/// take it and install it whatever stops the flash. (An image of one chunk has no report before
/// it: it counts as sent once its chunk was answered.)
sdk::ProgressCallback noting_image_sent(sdk::ProgressCallback inner,
                                        std::shared_ptr<std::atomic<bool>> sent);

}  // namespace ovix::cli
