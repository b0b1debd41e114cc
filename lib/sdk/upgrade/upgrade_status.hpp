#pragma once

// What the device's upgrade reports mean to the firmware procedures: the time limits of a
// step, the handling of one `upgrade_status` report in the processing wait, the verdict on a
// device that stays silent, the texts of the device's error codes, and the node labels and
// records of the bundle path. Pure pieces: the caller polls and passes the instants in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/upgrade/upgrade_context.hpp"

namespace ovix::sdk {

using UpgradeClock = std::chrono::steady_clock;

/// `now` plus `erase_reconnect_timeout_ms`; `InvalidConfig` "erase_reconnect_timeout_ms exceeds
/// the supported duration" when the clock cannot hold that instant.
Result<UpgradeClock::time_point, SdkError> erase_reconnect_deadline(
    std::uint64_t erase_reconnect_timeout_ms, UpgradeClock::time_point now = UpgradeClock::now());
/// `now` plus `duration`; `OperationTimeout` when the clock cannot hold that instant.
Result<UpgradeClock::time_point, SdkError> deadline_after(
    std::chrono::milliseconds duration, UpgradeClock::time_point now = UpgradeClock::now());

/// The device's states in `upgrade_status`.
enum class DeviceUpgradeState : std::uint8_t {
  Idle = 0,
  Receiving = 1,
  Upgrading = 2,
  Rebooting = 3,
  Failed = 4,
  Erasing = 5,
  Ready = 6,
  Completed = 7,
};

/// One `upgrade_status` report as the procedures read it: the state byte, the device's own
/// percentage of that state, and the error code (present only with an error).
struct DeviceStatusReport {
  std::uint8_t state = 0;
  std::uint8_t progress = 0;
  std::optional<std::uint16_t> error_code;
};

/// The name of a device upgrade error code ("Flash erase failed" for 9, "Unknown error" for a
/// code without one).
std::string_view upgrade_error_name(std::uint16_t code) noexcept;
/// "<name> (code=0x000C)": the code's name and the code as "0x" and four upper-case hex digits;
/// "Unknown error (no error code)" without a code.
std::string upgrade_error_text(std::optional<std::uint16_t> code);
/// The same with the device's error flag: a flag other than 1 means no code.
std::string upgrade_error_text(std::uint16_t error_flag, std::uint16_t code);

/// What one report in the processing wait decides.
enum class StatusVerdict : std::uint8_t {
  KeepPolling,
  Reboot,            ///< Rebooting: the reboot wait follows
  DoneWithoutReboot  ///< Completed: all targets already matched
};

/// Handles one report of the processing wait: progress for Receiving (`base_percent` + the
/// device's progress × 0.2) and Upgrading (60 + the same), capped at 100; Rebooting gives
/// (4, 80, "Device preparing to reboot...") and `Reboot`; Failed logs and gives `Internal`
/// "Device upgrade failed: <error text>"; Completed gives `DoneWithoutReboot`, with (5, 100,
/// "Upgrade completed (no reboot needed)") only when `announce_completion`; Idle keeps
/// polling; any other state logs "Unexpected state <n> during device processing".
Result<StatusVerdict, SdkError> handle_upgrade_status(const UpgradeProgressSink& progress,
                                                      const DeviceStatusReport& report,
                                                      std::uint8_t base_percent,
                                                      bool announce_completion);

/// What the silence check decides.
enum class SilenceVerdict : std::uint8_t { KeepWaiting, AwaitReboot };

/// Whether a device that has not shown progress for a while is done with: measured from
/// `last_progress`, else from `started`. Below `timeout`, keep waiting. Past it: with
/// progress seen, (4, 80, "Timeout, device may be rebooting...") and the reboot wait; without,
/// when polls were answered and none failed, `Internal` "Device did not start the upgrade:
/// upgrade_status stayed Idle for <s>s after the firmware was transferred"; otherwise (4, 80,
/// "Device not responding, waiting for reboot...") and the reboot wait.
Result<SilenceVerdict, SdkError> check_device_silence(
    const UpgradeProgressSink& progress, std::optional<UpgradeClock::time_point> last_progress,
    UpgradeClock::time_point started, bool any_answered, bool any_poll_failed,
    std::chrono::milliseconds timeout, UpgradeClock::time_point now = UpgradeClock::now());

/// The progress of a device report scaled into a span of percents: `progress` × `factor`,
/// clamped to 0..255 and truncated.
std::uint8_t scaled_device_progress(std::uint8_t progress, float factor) noexcept;
/// `base` + `step`, capped at 100.
std::uint8_t capped_percent(unsigned base, unsigned step) noexcept;

// Nodes of the hand's finger buses. Bit b of a node bitmap (0 to 24) is slot b mod 5 of finger
// b div 5 (thumb, index, middle, ring, pinky): slots 0 to 3 are the joint controllers, slot 4
// the fingertip tactile module; the finger is bus B, the slot plus one node N.

/// "thumb_S1 (B0N1)" for bit 0, "index_S4 (B1N4)" for bit 8, "pinky_tactile (B4N5)" for bit
/// 24; empty for a bit above 24.
std::string node_label(unsigned bit);
/// The labels of the set bits 0 to 24, ascending, joined with ", ".
std::string node_labels(std::uint32_t bitmap);
/// The numbers of the set bits 0 to 24, ascending, joined with ", " (0b1001 gives "0, 3").
std::string node_list_text(std::uint32_t bitmap);
/// The number of set bits 0 to 24.
unsigned node_count(std::uint32_t bitmap) noexcept;

/// One node record of `slave_upgrade_status`.
struct SlaveNodeRecord {
  std::uint8_t bus = 0;
  std::uint8_t node = 0;
  std::uint8_t state = 0;  ///< 0xF0: the node failed
  std::uint8_t reserved = 0;
  std::uint16_t code = 0;

  friend bool operator==(const SlaveNodeRecord&, const SlaveNodeRecord&) = default;
};
inline constexpr std::uint8_t kSlaveNodeFailed = 0xF0;

/// The records of a `slave_upgrade_status` reply: a 4-byte head, then 6-byte records (bus,
/// node, state, one more byte, code little-endian); a trailing partial record is ignored. None
/// for a reply shorter than the head.
std::optional<std::vector<SlaveNodeRecord>> parse_slave_status(std::span<const std::uint8_t> bytes);
/// "B1N2 (code=0x0005), B2N3 (code=0x0101)": the failed records in order; none when no record
/// failed.
std::optional<std::string> failed_modules_text(std::span<const SlaveNodeRecord> records);

}  // namespace ovix::sdk
