#pragma once

// What the manager asks of the device-sharing layer: the Zenoh connects of the client and the
// long-lived sharing tasks (bridge, node token, watchers, disconnect-event clean-up). The
// sharing layer installs these once; until it does, a Zenoh connect fails with
// `zenoh_unavailable()` and no sharing task is started.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel/broadcast.hpp"
#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "client/device/connect_options.hpp"
#include "client/error.hpp"
#include "client/manager/registry.hpp"

namespace ovix::client {
class ClientManager;
}

namespace ovix::sdk {

using ConnectionResult = Result<std::shared_ptr<client::ClientManager>, client::ClientError>;

/// Zenoh session roles handed to the client's Zenoh connects.
inline constexpr std::uint8_t kZenohRoleAuto = 0;
inline constexpr std::uint8_t kZenohRoleRouter = 1;
inline constexpr std::uint8_t kZenohRoleClientAttach = 2;

/// The Zenoh parameters every Zenoh connect of one manager connect carries.
struct ZenohConnectParams {
  std::optional<std::string> endpoint;
  std::uint8_t role = kZenohRoleAuto;
  client::ConnectOptions options;
  /// How long the fallback connect waits for the share to answer; none: its own budget.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ManagerSharingHooks {
  /// The fallback connect: the device of this serial number through another process's share.
  std::function<ConnectionResult(const std::string& name, const std::string& serial_number,
                                 const ZenohConnectParams& params)>
      connect_by_serial;
  /// A Zenoh connect to `locator` ("zenoh://<key serial>" for the attach connect, or an
  /// address with the Zenoh port) for the device of `serial_number`.
  std::function<ConnectionResult(const std::string& name, const std::string& locator,
                                 const std::string& serial_number,
                                 const ZenohConnectParams& params)>
      connect_by_locator;
  /// Whether another process shares the device of `serial_number` now (its bridge's token is
  /// present). None: taken as shared.
  std::function<bool(const std::string& serial_number)> device_shared;
  /// Whether a connection is on the client's Zenoh backend, and its direct-access flag.
  std::function<bool(const client::ClientManager&)> is_zenoh_backend;
  std::function<bool(const client::ClientManager&)> direct_access;

  // Tasks. Each but the disconnect clean-up runs on a thread of its own started by the manager
  // and returns when it ended or when `stop` was cancelled.
  /// Shares the device until `shutdown` is cancelled.
  std::function<void(const std::string& name, std::shared_ptr<client::ClientManager> connection,
                     base::channel::CancellationToken shutdown)>
      run_device_bridge;
  /// Claims a node number, reports it (or none on failure) through `report` once, then holds
  /// the token until `stop`.
  std::function<void(const std::string& name, const std::string& key_serial,
                     std::function<void(std::optional<std::uint32_t>)> report,
                     base::channel::CancellationToken stop)>
      node_token_task;
  /// Opens the process's shared session unless it is open already, blocking while it opens
  /// (a failed open leaves it to the node-token task to try again). The manager runs it beside
  /// the handshake of a direct connect whose device it will share.
  std::function<void()> open_shared_session;
  std::function<void(const std::string& name, const std::string& serial_number,
                     std::shared_ptr<client::ClientManager> connection, std::uint32_t priority,
                     base::channel::CancellationToken stop)>
      bridge_watcher_task;
  std::function<void(const std::string& name, const std::string& serial_number,
                     std::shared_ptr<client::ClientManager> connection,
                     base::channel::CancellationToken stop)>
      disconnect_only_watcher_task;
  /// The task forms of `run_device_bridge` and `node_token_task`. When they and `spawn_task`
  /// are set, the manager runs them as tasks instead of on threads of their own.
  std::function<asio::awaitable<void>(std::string name,
                                      std::shared_ptr<client::ClientManager> connection,
                                      base::channel::CancellationToken shutdown)>
      device_bridge_task;
  std::function<asio::awaitable<void>(std::string name, std::string key_serial,
                                      std::function<void(std::optional<std::uint32_t>)> report,
                                      base::channel::CancellationToken stop)>
      node_token_coroutine;
  /// Runs `task` on the sharing layer's runtime and calls `done` once it has ended (with the
  /// text of the exception that ended it, if one did); false, with `task` dropped unrun, when
  /// that runtime cannot be had.
  std::function<bool(asio::awaitable<void> task,
                     std::function<void(std::optional<std::string>)> done)>
      spawn_task;
  /// Starts, detached, the task that follows the device events until this connection of
  /// `name` broke, then asks the manager to clean up (`SdkManager::clean_up_disconnected`);
  /// returns at once (the manager calls it on its own thread, not on a thread of the task's).
  std::function<void(const std::string& name,
                     base::channel::BroadcastReceiver<client::DeviceEvent> events,
                     std::shared_ptr<client::ClientManager> connection)>
      disconnect_event_cleanup_task;
  /// Turns every disconnect event into a device close report; started once per process on
  /// the subscription hub's runtime.
  std::function<asio::awaitable<void>(base::channel::BroadcastReceiver<client::DeviceEvent> events)>
      device_event_telemetry_task;
};

/// Installs the sharing layer's hooks (replacing earlier ones) and returns the earlier ones.
ManagerSharingHooks set_manager_sharing_hooks(ManagerSharingHooks hooks);
/// A copy of the installed hooks.
ManagerSharingHooks manager_sharing_hooks();

/// The failure of a Zenoh connect when no sharing layer is installed.
client::ClientError zenoh_unavailable();

}  // namespace ovix::sdk
