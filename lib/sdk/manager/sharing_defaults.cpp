#include "sdk/manager/sharing_defaults.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <variant>

#include "base/channel/cancellation.hpp"
#include "base/channel/oneshot.hpp"
#include "base/thread_name.hpp"
#include "client/manager/client_manager.hpp"
#include "client/manager/registry.hpp"
#include "client/runtime.hpp"
#include "client/zenoh/bridge.hpp"
#include "client/zenoh/connect.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_open.hpp"
#include "sdk/manager/sharing_defaults_internal.hpp"
#include "sdk/sharing/presence.hpp"
#include "sdk/sharing/tasks.hpp"
#include "sdk/subscription_hub/hub_task.hpp"

namespace ovix::sdk {
namespace {

// The sharing tasks run on the process-wide runtime (it outlives every connection); the
// manager's task thread blocks on the task until it ends.
void run_to_end(asio::awaitable<void> task) {
  client::block_on(*client::fallback_runtime_handle(), std::move(task));
}

// Hands the node-token task's reply on to `report` (none when the task ended without one, or
// on `stop`), as a task of a runtime rather than a thread of its own.
asio::awaitable<void> hand_on_reply(
    base::channel::OneshotReceiver<Result<std::uint32_t, std::string>> replies,
    std::function<void(std::optional<std::uint32_t>)> report,
    base::channel::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  // On a strand of its own (`spawn_reply_handoff`).
  auto got = co_await (replies.async_recv() || stop.async_wait());
  if (got.index() == 0) {
    const auto& reply = std::get<0>(got);
    if (reply && *reply) {
      report(**reply);
      co_return;
    }
  }
  report(std::nullopt);
}

/// The node-token task with its reply handed on to `report` by a task beside it.
asio::awaitable<void> node_token_with_report(
    std::string name, std::string key_serial,
    std::function<void(std::optional<std::uint32_t>)> report,
    base::channel::CancellationToken stop) {
  auto [reply, replies] = base::channel::make_oneshot<Result<std::uint32_t, std::string>>();
  internal::spawn_reply_handoff(co_await asio::this_coro::executor, std::move(replies),
                                std::move(report), stop);
  co_await sharing::node_token_task(std::move(name), std::move(key_serial), std::move(reply), stop);
}

/// The sharing tasks of a shared device (its bridge, its node token) run on the bridge
/// runtime, which every shared device needs, each on a strand of its own.
bool spawn_on_bridge_runtime(asio::awaitable<void> task,
                             std::function<void(std::optional<std::string>)> done) {
  auto runtime = client::zenoh::bridge_runtime();
  if (!runtime) return false;
  asio::co_spawn(asio::make_strand((*runtime)->executor()), std::move(task),
                 [done = std::move(done)](std::exception_ptr failure) {
                   std::optional<std::string> text;
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       text = e.what();
                     } catch (...) {
                       text = "unknown exception";
                     }
                   }
                   done(std::move(text));
                 });
  return true;
}

}  // namespace

void internal::spawn_reply_handoff(
    const asio::any_io_executor& executor,
    base::channel::OneshotReceiver<Result<std::uint32_t, std::string>> replies,
    std::function<void(std::optional<std::uint32_t>)> report,
    base::channel::CancellationToken stop) {
  asio::co_spawn(asio::make_strand(executor),
                 hand_on_reply(std::move(replies), std::move(report), std::move(stop)),
                 asio::detached);
}

ManagerSharingHooks sharing_layer_hooks(
    std::weak_ptr<sharing::SharingHost> host,
    std::function<void(const std::string&, std::uint8_t)> close_report) {
  ManagerSharingHooks hooks;
  // The device through another process's share (the shared session), by serial number.
  hooks.connect_by_serial = [](const std::string& name, const std::string& serial_number,
                               const ZenohConnectParams& params) -> ConnectionResult {
    return client::zenoh::connect_zenoh(client::registry_global(), name, serial_number,
                                        params.timeout);
  };
  // "zenoh://<key serial>" (attach) or an address at Zenoh's port (a device that speaks Zenoh).
  hooks.connect_by_locator = [](const std::string& name, const std::string& locator,
                                const std::string& serial_number,
                                const ZenohConnectParams& params) -> ConnectionResult {
    client::zenoh::ZenohConnectRequest request;
    request.alias = name;
    request.device_id = serial_number;
    request.endpoint = locator;
    request.attach_endpoint = params.endpoint;
    request.role = params.role == kZenohRoleRouter ? client::zenoh::ZenohSessionRole::Router
                   : params.role == kZenohRoleClientAttach
                       ? client::zenoh::ZenohSessionRole::ClientAttach
                       : client::zenoh::ZenohSessionRole::Auto;
    return client::zenoh::connect_zenoh_endpoint(client::registry_global(), request);
  };
  hooks.device_shared = [](const std::string& serial_number) {
    return sharing::is_device_alive(client::zenoh::device_key_id(serial_number));
  };
  hooks.is_zenoh_backend = [](const client::ClientManager& connection) {
    return connection.is_zenoh_backend();
  };
  // No connection of this client reaches a device directly through a session.
  hooks.direct_access = [](const client::ClientManager&) { return false; };
  // The bridge's run blocks until the shutdown: it runs on the manager's task thread itself.
  hooks.run_device_bridge = [](const std::string& name,
                               std::shared_ptr<client::ClientManager> connection,
                               base::channel::CancellationToken shutdown) {
    client::zenoh::run_device_bridge(name, std::move(connection), shutdown);
  };
  hooks.device_bridge_task = &client::zenoh::device_bridge_task;
  hooks.open_shared_session = [] {
    // The session's I/O thread takes the name of the thread that opens it; it serves the
    // sharing as the bridge's workers do (whose task opens the session when this has not), and
    // is named as they are.
    base::name_this_thread("ovix-bridge");
    (void)client::zenoh::get_shared_zenoh_session();
  };
  hooks.node_token_coroutine = &node_token_with_report;
  hooks.spawn_task = &spawn_on_bridge_runtime;
  hooks.node_token_task = [](const std::string& name, const std::string& key_serial,
                             std::function<void(std::optional<std::uint32_t>)> report,
                             base::channel::CancellationToken stop) {
    auto [reply, replies] = base::channel::make_oneshot<Result<std::uint32_t, std::string>>();
    // The reply is handed on by a task of its own, on the process-wide runtime: this one holds
    // its token until `stop`.
    internal::spawn_reply_handoff(client::fallback_runtime_handle()->executor(), std::move(replies),
                                  report, stop);
    run_to_end(sharing::node_token_task(name, key_serial, std::move(reply), stop));
  };
  hooks.bridge_watcher_task = [host](const std::string& name, const std::string& serial_number,
                                     std::shared_ptr<client::ClientManager> connection,
                                     std::uint32_t priority,
                                     base::channel::CancellationToken stop) {
    // The takeover first waits the connection's disconnect grace: the device keeps the dead
    // holder's session that long, and refuses a new one meanwhile.
    const std::chrono::milliseconds grace(connection->heartbeat_timeout_ms());
    run_to_end(sharing::bridge_watcher_task(host, name, serial_number, priority,
                                            std::move(connection), grace, stop));
  };
  hooks.disconnect_only_watcher_task = [host](const std::string& name,
                                              const std::string& serial_number,
                                              std::shared_ptr<client::ClientManager> connection,
                                              base::channel::CancellationToken stop) {
    run_to_end(sharing::disconnect_only_watcher_task(host, name, serial_number,
                                                     std::move(connection), stop));
  };
  hooks.disconnect_event_cleanup_task =
      [host](const std::string& name, base::channel::BroadcastReceiver<client::DeviceEvent> events,
             std::shared_ptr<client::ClientManager> connection) {
        // On the SDK's background runtime, beside the device-event telemetry task.
        asio::co_spawn(asio::make_strand(hub_runtime().executor()),
                       sharing::disconnect_event_cleanup_task(host, name, std::move(events),
                                                              std::move(connection), {}),
                       asio::detached);
      };
  hooks.device_event_telemetry_task =
      [close_report](base::channel::BroadcastReceiver<client::DeviceEvent> events) {
        return sharing::device_event_telemetry_task(std::move(events), close_report, {});
      };
  return hooks;
}

}  // namespace ovix::sdk
