#pragma once

// The steps the firmware procedures share: progress reports, the chunked transfer of an image
// over `upgrade_data`, the removal of a stale connection entry, one reconnect attempt, and the
// wait for a device that reboots. They run inside the procedure's task; the SDK manager's
// blocking calls run on threads of their own and are awaited.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/channel/oneshot.hpp"
#include "base/result.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/upgrade/upgrade_context.hpp"

namespace ovix::sdk {

/// Passes the report (state, percent, message; no chunks) to the context's sink; nothing without
/// one.
void report_progress(const UpgradeContext& context, UpgradeState state, std::uint8_t percent,
                     std::string_view message);

/// The progress of chunk `done` of `count`: the percent on the 10..45 scale and the message
/// "Transferring {done}/{count}  ({pct:.1}%)", pct the share in percent truncated to a whole
/// number (1 of 200: 10 and "Transferring 1/200  (0.0%)").
std::pair<std::uint8_t, std::string> transfer_progress(std::uint64_t done, std::uint64_t count);

/// How a transfer that sent the whole image ended.
enum class TransferEnd : std::uint8_t {
  Answered,        ///< every chunk was answered
  LastAnswerLost,  ///< the last chunk went out, and no attempt's answer came in time
  /// The last chunk went out, and then the link was lost or the device answered that it holds
  /// no session of ours: it restarted.
  SessionGoneAfterImage,
};

/// Sends `image` (at least one byte) in chunks of `chunk_size`, one request in flight, each SET
/// of `upgrade_data` bounded by `chunk_timeout_ms` and tried up to `max_chunk_attempts` times.
/// Once the last chunk went out, attempts whose answers were all lost (no answer within the
/// chunk's time-out, the link lost, or an answer that the device holds no session of ours) end
/// the transfer as `LastAnswerLost` or `SessionGoneAfterImage`, not as a failure: the device may
/// have taken the whole image and gone on to install it, so what it runs after its restart
/// tells. An answer that refuses the chunk still fails the transfer. The exchanges run on the
/// connection's own runtime (on a copy of the image); each answered chunk's progress report
/// (`transfer_progress`, with the chunks answered so far) runs on the caller's executor in chunk
/// order, all of them before this returns.
asio::awaitable<Result<TransferEnd, SdkError>> transfer_firmware_data(
    UpgradeContext& context, std::span<const std::uint8_t> image);

/// Asks the SDK manager to disconnect `device_name` on a thread of its own and waits for it;
/// its outcome is ignored. A cancellation ends the wait; the disconnect runs on.
asio::awaitable<void> remove_stale_connection(std::string device_name);

/// One reconnect attempt (blocking): a scan of `discovery`, the first device with
/// `serial_number`, a connect by serial number under `device_name` with the connection flag.
/// With an end to the scan (`discovery.ends_by`), no connect begins once it has passed, and the
/// connect's handshake is given no more than the time left. None when anything fails.
std::optional<OvixDevice> reconnect_device_blocking(const std::string& serial_number,
                                                    const std::string& device_name,
                                                    std::uint8_t connect_flag,
                                                    const client::DiscoveryOptions& discovery);

/// The connect options of a reconnect with the connection flag, its handshake (the DISCOVER and
/// HELLO attempts) fitted into `left` when that is shorter than a handshake's own bound.
SdkConnectOptions reconnect_connect_options(std::uint8_t connect_flag,
                                            std::optional<std::chrono::milliseconds> left);

/// A reconnect that the procedure stopped waiting for, as it hands its result on.
using AbandonedReconnect = base::channel::OneshotReceiver<JobResult<std::optional<OvixDevice>>>;

/// Waits in the background for an abandoned reconnect to end. The connection it made, if any,
/// is released when `device_name` still names exactly that connection; a newer connection under
/// the name is left alone. Logs what it did (log target of the upgrade base).
asio::awaitable<void> reconnect_cleanup_task(std::string device_name, AbandonedReconnect reconnect);

/// The longest wait for the device's DISCOVER answer that the reconnect attempts widen theirs
/// to: a device whose answers come later than that keeps no session anyway (each heartbeat
/// waits one period, a second, for its answer).
inline constexpr std::chrono::milliseconds kLatestDiscoverAnswer{2000};

/// Where the context's next reconnect attempt looks: the context's discovery, looking for the
/// context's serial number (the scan ends as soon as that device answered) and ending by `until`
/// at the latest; its wait for the DISCOVER answer is the scan's own (`udp_timeout`) doubled for
/// each attempt in a row that found nothing (`unfound_attempts`), up to `kLatestDiscoverAnswer`
/// (never shorter than the scan's own). A device that answers late is found as well, and one
/// that answers at once costs no longer wait.
client::DiscoveryOptions reconnect_discovery(
    const UpgradeContext& context,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
/// Counts one reconnect attempt's outcome in `unfound_attempts` (a device found resets it).
void note_reconnect(UpgradeContext& context, bool found);

/// One attempt to find the context's device again (after its restart, or once the link to it
/// was lost): `reconnect_device_blocking` with the context's identity and `reconnect_discovery`
/// (its scan ending by `until`), on a thread of its own, its outcome noted (`note_reconnect`).
/// A failed thread logs "reconnect blocking task join error: {}" and gives none. The wait ends
/// by `until` (none then), and a cancellation ends it at once; a connection the attempt makes
/// after that is released again (`reconnect_cleanup_task`).
asio::awaitable<std::optional<OvixDevice>> reconnect_attempt(
    UpgradeContext& context,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
/// One attempt; a device found replaces the context's handle.
asio::awaitable<std::optional<OvixDevice>> reconnect_into_context(
    UpgradeContext& context,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

/// Looks for the context's device until it is found: reconnect attempts `interval_ms` apart
/// (the pause ending by `until`), each begun before `until` and ended by then, its scan and its
/// connect included. Whether it was found; the context then holds it. Every wait that finds a
/// device again (the reboot wait, the erase wait, the post-upgrade check, the rollback's) goes
/// through here.
asio::awaitable<bool> find_device_again(UpgradeContext& context,
                                        std::chrono::steady_clock::time_point until,
                                        std::uint64_t interval_ms);

/// After the device was made to reboot: drops the handle, removes the stale entry, waits 2 s,
/// then looks for it again (`find_device_again`, 500 ms apart) until `reboot_timeout_ms` since
/// the scanning began (`ConnectionTimeout`). On success the context holds the new handle.
asio::awaitable<Result<void, SdkError>> wait_for_reboot_and_reconnect(UpgradeContext& context);

/// Pauses the task for `ms` milliseconds.
asio::awaitable<void> pause_ms(std::uint64_t ms);

}  // namespace ovix::sdk
