#pragma once

// The SDK action "upgrade": checks the device's upgrade resources, takes its upgrade lock,
// reads the firmware file, runs the telemetry export, negotiates the device's capability and
// drives erase, transfer, processing and reboot; the joint bundle path of the second-generation
// hand sets the bundle target first. The result is the firmware version before and after.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/typed/action.hpp"
#include "sdk/upgrade/upgrade_context.hpp"

namespace ovix::sdk {

/// The largest image that `total_size` and `offset` can describe.
inline constexpr std::uint64_t kMaxFirmwareBytes = 0xFFFFFFFFull;
/// The largest request a Zenoh session carries, and the firmware bytes one chunk may hold in it.
inline constexpr std::uint64_t kZenohRequestBytes = 2048;
inline constexpr std::uint64_t kZenohChunkLimit = kZenohRequestBytes - 14;

/// The chunk size `OVIX_ZENOH_CHUNK` asks for: an unsigned decimal with an optional leading
/// "+"; 1400 for no value, an empty, invalid or overflowing one, and 0.
std::uint64_t zenoh_chunk_size(const char* value) noexcept;

/// Class defaults (class 2: 65000 ms erase budget, 5 poll failures, 30000 ms master reconnect;
/// others 15000 and 3), then the device's `upgrade_capability` (poll failures clamped to 1..30).
asio::awaitable<void> negotiate_upgrade_capability(UpgradeContext& context,
                                                   std::optional<std::uint8_t> device_class);

/// Reads `firmware_version` into the context's version before (or after); never fails.
asio::awaitable<void> read_firmware_version(UpgradeContext& context, bool after);

/// After an upgrade without reboot: the handle must still be the one connected with the
/// context's flag, else the device is connected again within `reboot_timeout_ms`.
asio::awaitable<Result<void, SdkError>> ensure_device_connection(UpgradeContext& context);

/// The body of the action.
asio::awaitable<Result<UpgradeOutcome, SdkError>> run_upgrade(ExecutorRun& run);

/// The action entry: `run_upgrade`, then the telemetry's after-upgrade step.
asio::awaitable<Result<ActionOutcome, SdkError>> execute_upgrade(ExecutorRun run);

}  // namespace ovix::sdk
