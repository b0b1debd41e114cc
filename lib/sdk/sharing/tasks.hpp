#pragma once

// The SDK manager's device-sharing tasks: the node token, the clean-up after a lost
// connection, the close reports of disconnects, the two bridge watchers with their takeover
// and grace threads, and the bridge's run task. Each task body takes the cancellation token
// that `BackgroundTask::spawn` hands it; cancelling it ends the task and releases what it holds.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/channel/broadcast.hpp"
#include "base/channel/cancellation.hpp"
#include "base/channel/oneshot.hpp"
#include "base/result.hpp"
#include "client/manager/registry.hpp"
#include "sdk/sharing/host.hpp"

namespace ovix::sdk::sharing {

/// The waits of the watchers. The defaults are the product's; tests shorten them.
struct WatcherTimings {
  std::chrono::milliseconds grace{2000};          ///< before the grace watcher's re-check
  std::chrono::milliseconds takeover_base{1000};  ///< every takeover waits this first
  std::chrono::milliseconds per_rank{2000};       ///< added per rank
  bool jitter = true;                             ///< 0-499 ms from the wall clock
  /// A takeover that the device refuses because it holds a session tries again, one heartbeat
  /// time-out after each refusal, for this long after the first (`try_while_held`).
  std::chrono::milliseconds held_wait{60000};
  std::chrono::milliseconds heartbeat_timeout{3000};  ///< the device's, as the connect asks it
};

/// What a watcher thread is given.
struct WatcherContext {
  std::string label;       ///< the "[{}]" of its log lines
  std::string name;        ///< the manager's name of the device
  std::string device_key;  ///< key segment of the device's tokens
  std::shared_ptr<client::ClientManager> expected;
  std::uint32_t priority = 1;
  std::chrono::milliseconds base_delay{0};
  std::shared_ptr<std::atomic<bool>> in_progress;  ///< set by the caller, cleared by the thread
  std::weak_ptr<SharingHost> host;
};

/// The takeover's wait: base + per rank × rank + the connection's base delay + jitter.
std::chrono::milliseconds takeover_wait(std::size_t rank, std::chrono::milliseconds base_delay,
                                        std::chrono::milliseconds jitter,
                                        const WatcherTimings& timings = {});
/// The jitter of now: the wall clock's nanoseconds within the second, modulo 500, in ms.
std::chrono::milliseconds wall_clock_jitter();

/// Thread bodies (each runs on a thread of its own and blocks).
void run_grace_watcher(WatcherContext context, WatcherTimings timings = {});
void run_takeover_watcher(WatcherContext context, WatcherTimings timings = {});

using NodeReply = base::channel::OneshotSender<Result<std::uint32_t, std::string>>;

/// Claims "ovix/<device>/@node/<n>" with n one above the highest live number (1 when none),
/// replies with n (or the failure) and holds the token until `stop`.
asio::awaitable<void> node_token_task(std::string name, std::string device_key, NodeReply reply,
                                      base::channel::CancellationToken stop);

/// Waits for the first disconnect of `name` that the user did not ask for and hands it to the
/// host's clean-up. A receiver that lagged checks `expected`'s connection instead and cleans up
/// when it is gone.
asio::awaitable<void> disconnect_event_cleanup_task(
    std::weak_ptr<SharingHost> host, std::string name,
    base::channel::BroadcastReceiver<client::DeviceEvent> events,
    std::shared_ptr<client::ClientManager> expected, base::channel::CancellationToken stop);

/// The close kind a disconnect reason reports: 0, 1, 2 and 2 for reasons 0 to 3.
std::uint8_t close_kind(std::uint8_t reason);

/// Reports (serial number, close kind) of every disconnect event until the broadcast closes.
using CloseReport = std::function<void(const std::string& serial_number, std::uint8_t close_kind)>;
asio::awaitable<void> device_event_telemetry_task(
    base::channel::BroadcastReceiver<client::DeviceEvent> events, CloseReport report,
    base::channel::CancellationToken stop);

/// Watches the device's bridge; when it goes, the takeover thread starts (once at a time).
asio::awaitable<void> bridge_watcher_task(std::weak_ptr<SharingHost> host, std::string name,
                                          std::string serial_number, std::uint32_t priority,
                                          std::shared_ptr<client::ClientManager> expected,
                                          std::chrono::milliseconds base_delay,
                                          base::channel::CancellationToken stop,
                                          WatcherTimings timings = {});
/// Watches the device's bridge; when it goes, the grace thread re-checks and disconnects.
asio::awaitable<void> disconnect_only_watcher_task(std::weak_ptr<SharingHost> host,
                                                   std::string name, std::string serial_number,
                                                   std::shared_ptr<client::ClientManager> expected,
                                                   base::channel::CancellationToken stop,
                                                   WatcherTimings timings = {});

}  // namespace ovix::sdk::sharing
