#pragma once

// The two waits of an upgrade around the transfer: the erase phase (prepare, the device erases
// its inactive slot and reports Ready; a dropped link is reconnected within the phase's budget)
// and the processing wait (status polls until the device reboots, completes or fails).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "base/result.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"
#include "sdk/upgrade/upgrade_context.hpp"
#include "sdk/upgrade/upgrade_status.hpp"

namespace ovix::sdk {

/// Phase 2: sends Prepare with `total_size` and waits for the device to report Ready, within
/// `erase_reconnect_timeout_ms` from the prepare. A device found again after a lost link that
/// reports Idle counts as ready, and `erase_link_lost_idle` is set.
asio::awaitable<Result<void, SdkError>> run_erase_phase(UpgradeContext& context,
                                                        std::uint32_t total_size);

/// Phase 4: polls `upgrade_status` every `processing_poll_interval_ms`; true when a reboot is to
/// be awaited, false when the device completed without one. `install_end` says whether the
/// device reported that end or the wait inferred a restart. With `image_unconfirmed` (the last
/// chunk's answer was lost), a device that reports Receiving below 100 % still waits for image
/// bytes: it did not take the whole image, and the wait fails.
asio::awaitable<Result<bool, SdkError>> wait_device_processing(UpgradeContext& context,
                                                               bool image_unconfirmed = false);

/// Sleeps the shorter of `pause` and the time left before `deadline`, then gives the time still
/// left; `OperationTimeout` when the deadline has passed.
asio::awaitable<Result<UpgradeClock::duration, SdkError>> sleep_within_deadline(
    UpgradeClock::time_point deadline, std::chrono::milliseconds pause);

}  // namespace ovix::sdk
