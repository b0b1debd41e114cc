#pragma once

// The SDK action "rollback" of the second-generation hand: the selected modules switch back to
// their other firmware slot, then the master board, which reboots; the device is found again,
// its health check awaited, and the switch proved by the version readings before and after.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/upgrade_records.hpp"
#include "sdk/typed/action.hpp"
#include "sdk/upgrade/rollback_checks.hpp"
#include "sdk/upgrade/upgrade_context.hpp"

namespace ovix::sdk {

/// The rollback's working record: the common record and the requested module bitmap.
struct RollbackContext : UpgradeContext {
  /// The record for `device`; on the second-generation hand the master reconnect budget is
  /// 30000 ms, the erase budget 65000 ms and the poll failures 5.
  static RollbackContext create(const OvixDevice& device,
                                std::optional<std::uint32_t> slave_bitmap);

  std::optional<std::uint32_t> slave_bitmap;
};

/// What a rollback that was confirmed gives.
struct RollbackResult {
  std::uint32_t slave_bitmap = 0;
  std::uint64_t duration_ms = 0;
  VersionSnapshot before;
  VersionSnapshot after;
};
/// The outcome record of the result (the TOML form's fields).
RollbackOutcome rollback_outcome(const RollbackResult& result);

/// Whether a finger of the hand has a fingertip module: `tactile_online` when the device has
/// it, else `node_online`; a failed read is the read's error.
asio::awaitable<Result<bool, SdkError>> hand_has_tactile_modules(const OvixDevice& device);

/// The version readings of the context's device; every field absent without one. Never fails.
asio::awaitable<VersionSnapshot> read_version_snapshot(UpgradeContext& context);

/// The procedure (the caller holds the upgrade lock). The master is told to switch only once
/// the modules' versions, read after their step however it ended, show every targeted module on
/// its backup; otherwise the failure says that none of them switched, that only some did, that
/// which did could not be read, or, where modules that took the command may still switch (its
/// answer lost and none begun by the grace, or a stop that cut their wait short), that the
/// outcome is unconfirmed. A stop of the process (`client::stop_requested`) ends the modules'
/// wait within `rollback_stage::kModulesAfterStopMs`. A failure before the hand is told anything
/// says that the firmware is unchanged; one after the modules switched and before the master
/// was told says that they run their backup.
asio::awaitable<Result<RollbackResult, SdkError>> rollback_firmware(RollbackContext& context);

/// The action entry: resources, tactile refusal, lock, parameter, procedure; the outcome as
/// TOML text under the name "rollback".
asio::awaitable<Result<ActionOutcome, SdkError>> execute_rollback(ExecutorRun run);

}  // namespace ovix::sdk
