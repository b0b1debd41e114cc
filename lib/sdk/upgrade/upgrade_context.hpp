#pragma once

// The working record of the firmware procedures (upgrade and rollback): the device's identity,
// its live handle, the time budgets and pauses of every step, the progress sink and the
// current phase. One record is built per procedure run from the device handle; the procedure
// may change a default before it starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/manager/scan.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/upgrade/install_end.hpp"

namespace ovix::sdk {

/// The phase of a procedure; one byte.
enum class UpgradePhase : std::uint8_t {
  Idle = 0,
  Preparing = 1,
  WaitingErase = 2,
  Transferring = 3,
  WaitingDevice = 4,
  WaitingReboot = 5,
  WaitingStable = 6,
  Done = 7,
};
/// The variant's name ("Idle", "WaitingErase", ...).
std::string_view to_string(UpgradePhase phase) noexcept;
/// Where the phase starts on the progress scale, in percent: 0 0 3 10 45 85 95 100.
std::uint8_t phase_start_percent(UpgradePhase phase) noexcept;

/// The state of a progress report; one byte.
enum class UpgradeState : std::uint8_t {
  Preparing = 0,
  Transferring = 1,
  Writing = 2,
  Verifying = 3,
  WaitingForReboot = 4,
  Done = 5,
  Stabilising = 6,
};
/// "Preparing", "Transferring", "Writing", "Verifying", "Waiting for reboot", "Done",
/// "Stabilising".
std::string_view to_string(UpgradeState state) noexcept;

/// The chunks a transfer's progress report counts: `done` answered of `count`.
struct TransferChunks {
  std::uint64_t done = 0;
  std::uint64_t count = 0;
  friend bool operator==(const TransferChunks&, const TransferChunks&) = default;
};

/// One progress report: its state, percent (0 to 100) and message, and for a report of the
/// transfer, the chunks answered so far.
struct UpgradeProgress {
  UpgradeState state = UpgradeState::Preparing;
  std::uint8_t percent = 0;
  std::string_view message;
  std::optional<TransferChunks> chunks;
};

/// Receives each progress report.
using UpgradeProgressSink = std::function<void(const UpgradeProgress&)>;

/// The working record of one procedure run. Durations are milliseconds.
struct UpgradeContext {
  /// The record for `device` with the defaults below: its name and serial number, a copy of
  /// the handle and the handle's creation flag as the reconnect flag.
  static UpgradeContext create(const OvixDevice& device);

  std::string device_name;    ///< the SDK manager's name of the device (logs, lock, reconnect)
  std::string serial_number;  ///< a reconnect accepts only a device with this serial number
  std::optional<OvixDevice> device;  ///< the live connection; absent while the device reboots
  std::optional<std::string> firmware_version_before;
  std::optional<std::string> firmware_version_after;
  /// Set by `start_clock`.
  std::optional<std::chrono::steady_clock::time_point> started_at;
  // Rollback budgets and pauses.
  std::uint64_t slave_poll_interval_ms = 2000;
  std::uint64_t slave_rollback_timeout_ms = 120000;
  std::uint64_t slave_idle_grace_ms = 4000;
  std::uint64_t master_reboot_delay_ms = 2000;
  /// The procedures raise it to 30000 on the second-generation hand before they start.
  std::uint64_t master_reconnect_timeout_ms = 15000;
  std::uint64_t master_reconnect_interval_ms = 500;
  std::uint64_t joints_online_timeout_ms = 30000;
  std::uint64_t joints_online_poll_ms = 500;
  std::uint64_t joints_settle_grace_ms = 2000;
  std::uint64_t snapshot_retry_delay_ms = 1000;
  std::uint64_t health_poll_timeout_ms = 2000;
  std::uint32_t snapshot_attempts = 3;
  // Transfer and waits.
  std::uint64_t chunk_size = 1400;  ///< firmware bytes per `upgrade_data` request; at least 1
  std::uint64_t chunk_timeout_ms = 1000;
  std::uint64_t reboot_timeout_ms = 15000;
  std::uint64_t erase_reconnect_timeout_ms = 15000;
  std::uint64_t processing_timeout_ms = 180000;
  std::uint64_t processing_poll_interval_ms = 2000;
  std::uint64_t health_settle_timeout_ms = 120000;
  std::uint64_t health_poll_interval_ms = 2000;
  std::uint32_t max_chunk_attempts = 3;
  std::uint32_t max_poll_failures = 3;
  UpgradeProgressSink progress;                  ///< empty: reports go nowhere
  std::optional<std::uint16_t> last_error_code;  ///< the device's upgrade error code
  std::uint8_t connect_flag = 0;                 ///< passed to every reconnect
  /// Where a reconnect looks for the device again (the default: the host's networks).
  client::DiscoveryOptions discovery;
  /// The reconnect attempts in a row that found nothing (each widens the next one's wait for
  /// the device's DISCOVER answer).
  std::uint32_t unfound_attempts = 0;
  UpgradePhase phase = UpgradePhase::Idle;
  /// How the processing wait (or a session lost with the image) saw the device's processing
  /// end; set before the reboot wait.
  InstallEnd install_end = InstallEnd::Reported;
  /// The erase phase lost the link, and the device found again reported Idle, not Ready:
  /// whether its erase finished is unknown. A later failure says so.
  bool erase_link_lost_idle = false;
};

/// Starts the run's clock (`started_at` = now).
void start_clock(UpgradeContext& context);
/// Whole milliseconds since `start_clock`; 0 before it.
std::uint64_t elapsed_ms(const UpgradeContext& context);
/// Stores `phase`, logging "Upgrade phase: {} -> {}" at debug level.
void set_upgrade_phase(UpgradeContext& context, UpgradePhase phase);

/// The record of a joint bundle upgrade: the common record followed by the bundle target.
struct JointUpgradeContext : UpgradeContext {
  /// The 20 joint controllers: slots 1 to 4 of every finger (bits 0-3, 5-8, 10-13, 15-18,
  /// 20-23), no fingertip module.
  static constexpr std::uint32_t kJointBoards = 0x00F7BDEF;

  std::uint32_t slave_bitmap = kJointBoards;  ///< the bus nodes to upgrade
  std::uint16_t device_type = 0;
  bool upgrade_self = true;  ///< the main board upgrades itself too
};

/// The upgrade record of the device behind `device`: `UpgradeContext::create` with the joint
/// boards selected and the main board's own upgrade set.
JointUpgradeContext upgrade_context_for_device(const OvixDevice& device);

}  // namespace ovix::sdk
