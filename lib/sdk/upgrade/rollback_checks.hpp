#pragma once

// The decisions of a firmware rollback that need no device: which modules to roll back, the
// refusal for hands with fingertip modules, the module-status head, the health labels, the
// comparison of the version snapshots (logged only) and the readback that confirms the switch.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/upgrade_records.hpp"

namespace ovix::sdk {

/// The 25 node bits of the hand: finger f's node n (1 to 5) is bit 5 f + n - 1.
inline constexpr std::uint32_t kRollbackNodeMask = 0x01FFFFFF;

/// The stages of a rollback by the percent its progress reports, for the procedure that reports
/// them and the callers that read from them where the hand stood. State `Writing` unless said.
namespace rollback_stage {
/// The modules are told to roll back right after this report: from it on they may have been.
inline constexpr std::uint8_t kModulesTold = 10;
/// The start of the message of a report at `kModulesTold`, after the modules' own progress
/// began: modules that took the command sit idle past the grace with none switched, and the
/// rollback waits for them to begin ("... (up to {} s more)...").
inline constexpr std::string_view kWaitingForModulesToBegin =
    "Waiting for the hand's modules to begin their rollback";
/// How long the modules' wait goes on once the process was told to stop, for modules that
/// report their rollback in progress (idle ones are not waited for then): a stop is answered
/// within seconds, and what they run by then is read back.
inline constexpr std::uint64_t kModulesAfterStopMs = 5000;
/// The modules' own progress runs from `kModulesTold` up to this, all of them switched.
inline constexpr std::uint8_t kModulesDone = 70;
/// The modules were rolled back; the master is not told yet.
inline constexpr std::uint8_t kMasterNext = 75;
/// The master is told to switch right after this report.
inline constexpr std::uint8_t kMasterTold = 78;
/// The master's command went out: in state `WaitingForReboot` it took the switch and restarts;
/// in state `Writing` its answer was lost (reported once, before the hand is looked for), and
/// only the read-back tells whether it switched. Either way it may have; the later reports lie
/// above.
inline constexpr std::uint8_t kMasterSent = 80;
}  // namespace rollback_stage

/// The device's version readings at one moment; a field is absent when its read failed.
struct VersionSnapshot {
  std::optional<std::string> firmware_version;
  std::optional<std::vector<std::uint8_t>> master_version_detail;
  std::optional<std::vector<std::uint8_t>> slave_version;
};

/// The snapshot's TOML form: the text, and each byte string as "0x" and lower-case hex pairs.
VersionSnapshotToml snapshot_toml(const VersionSnapshot& snapshot);

/// The bitmap and the source text of its log line.
struct RollbackBitmap {
  std::uint32_t bitmap = 0;
  std::string_view source;  ///< "explicit param" or "online bitmap cropped to 0x01FFFFFF"
};
/// A requested bitmap unchanged (zero included); else the online bitmap masked to the 25 node
/// bits, `Internal` "No modules are online; nothing to roll back." when that leaves 0.
Result<RollbackBitmap, SdkError> select_rollback_bitmap(std::optional<std::uint32_t> requested,
                                                        std::uint32_t online);

/// `UnsupportedOperation` "Rollback does not support hands with tactile modules yet." when
/// the hand has fingertip modules.
Result<void, SdkError> refuse_tactile_rollback(bool has_tactile_modules);

/// Whether a finger has a fingertip module: bit f (0 to 4) of `tactile_online`, or, without
/// that resource, bit 5 f + 4 of `node_online`.
bool tactile_modules_in(std::optional<std::uint16_t> tactile_online,
                        std::uint32_t node_online) noexcept;

/// The head of a `slave_upgrade_status` reply during a module rollback.
struct ModuleRollbackHead {
  std::uint8_t global = 0;  ///< 0 idle, 3 done, 4 failed, others in progress
  std::uint8_t total = 0;
  std::uint8_t done = 0;
  std::uint8_t failed = 0;
};
/// The head; none for a reply of 3 bytes or fewer.
std::optional<ModuleRollbackHead> parse_module_rollback_head(
    std::span<const std::uint8_t> bytes) noexcept;
/// The progress percent of a head with a total: `done` of `total` on the scale from
/// `rollback_stage::kModulesTold` to `kModulesDone`, a count above the total read as all.
std::uint8_t module_rollback_percent(const ModuleRollbackHead& head) noexcept;

/// The label of a `health_status` byte: "Ok", "NodesOffline", "VersionAnomaly", "RolledBack",
/// "RollbackFailed", "Unknown" above 7; empty for 0, 6 and 7.
std::string_view health_label(std::uint8_t status) noexcept;

/// Logs how the firmware text and the module versions changed (warnings when unchanged or
/// missing); the master detail is not compared.
void compare_version_snapshots(const VersionSnapshot& before, const VersionSnapshot& after);

/// Whether a slot record (11 bytes: active slot, 8 kept bytes, the two slots' states) switched:
/// the other slot active, the kept bytes equal, the new active slot's state 3.
bool slot_record_switched(std::span<const std::uint8_t> before,
                          std::span<const std::uint8_t> after) noexcept;

/// What the targeted modules run after they were told to roll back, by their version table
/// before and after.
enum class ModulesRun : std::uint8_t {
  Switched,   ///< every targeted module switched to its other slot
  Unchanged,  ///< none did: each still runs the slot it ran
  Partial,    ///< some switched, the others run the slot they ran
  Unknown,    ///< a table unreadable or malformed, or a target not listed once in each
};
struct ModulesReading {
  ModulesRun run = ModulesRun::Unknown;
  std::uint32_t switched = 0;   ///< the target bits that switched
  std::uint32_t unchanged = 0;  ///< the target bits that still run their slot
};
/// Reads the two `slave_version` tables (13 n + 1 bytes each) for `bitmap` (not 0): a target
/// module switched as the read-back would confirm it (`slot_record_switched`), or is unchanged
/// when it runs the slot it ran; any other record (another slot active without a valid
/// switch, a target listed twice or not at all, a record of no node of the hand) leaves the
/// reading unknown.
ModulesReading read_modules_run(std::span<const std::uint8_t> before,
                                std::optional<std::span<const std::uint8_t>> after,
                                std::uint32_t bitmap);
/// The modules of `bits` as "B{finger}N{node}" entries joined by ", ".
std::string module_list(std::uint32_t bits);

/// Confirms the switch: the master detail switched, and for a bitmap other than 0 every
/// targeted module of the before table (exactly 13 n + 1 bytes) switched in exactly one after
/// record, each target once, the confirmed bits equal to the bitmap. Else `Internal`
/// "Rollback outcome unconfirmed. Check the firmware versions before retrying.".
Result<void, SdkError> verify_rollback_readback(const VersionSnapshot& before,
                                                const VersionSnapshot& after, std::uint32_t bitmap);

}  // namespace ovix::sdk
