// The release side of the SDK manager: a disconnect (by the user, or by name for the sharing
// layer) closes the client's connection and releases the manager's hold on the name; a
// release stops the bridge (waited for, within its bound), node token and watcher, drops the
// handle and runs the per-serial clean-ups. With an expected connection, a name bound to
// another connection meanwhile is left alone.

#include <algorithm>

#include "base/log/log.hpp"
#include "client/runtime.hpp"
#include "client/zenoh/keys.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/hand2/diagnostics/comm_diag.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/manager/device_hooks.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/manager/sdk_manager_internal.hpp"
#include "sdk/sharing/presence.hpp"
#include "sdk/telemetry/device_source/device_sources.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace ovix::sdk {
namespace {

using internal::kTarget;
constexpr auto kBridgeWait = std::chrono::seconds(2);
constexpr auto kNodeTokenReleaseWait = std::chrono::milliseconds(500);

// The thread of the caller is one of a single-threaded runtime's: it must not block.
bool on_single_threaded_runtime() {
  client::Runtime* current = client::Runtime::current();
  return current != nullptr && !current->multi_threaded();
}

}  // namespace

SdkError current_thread_runtime_refusal() {
  return from_client_error(client::ClientError::current_thread_runtime_not_supported());
}

std::uint8_t close_kind_of(client::DisconnectReason reason) noexcept {
  switch (reason) {
    case client::DisconnectReason::UserInitiated:
      return 0;
    case client::DisconnectReason::HeartbeatTimeout:
      return 1;
    default:
      return 2;
  }
}

// ---------------------------------------------------------------------------------------------
// Disconnect and release

Result<void, SdkError> SdkManager::disconnect(const std::string& name) {
  auto result = disconnect_with_reason(name, client::DisconnectReason::UserInitiated, nullptr);
  if (!result) return fail(result.error());
  return {};
}

Result<bool, SdkError> SdkManager::disconnect_if_current(
    const std::string& name, const std::shared_ptr<client::ClientManager>& connection) {
  // A handle whose connection a takeover replaced stands for the connection that replaced it.
  return disconnect_with_reason(name, client::DisconnectReason::UserInitiated,
                                current_successor(name, connection));
}

std::shared_ptr<client::ClientManager> SdkManager::current_successor(
    const std::string& name, const std::shared_ptr<client::ClientManager>& connection) const {
  if (!connection) return connection;
  std::shared_ptr<client::ClientManager> current = connection;
  {
    std::lock_guard lock(takeovers_mutex_);
    for (std::size_t step = 0; step <= successors_.size(); ++step) {
      std::shared_ptr<client::ClientManager> next;
      for (const auto& [before, after] : successors_) {
        if (before.lock() == current) {
          next = after.lock();
          break;
        }
      }
      if (!next) break;
      current = std::move(next);
    }
  }
  return current != connection && still_bound(name, current) ? current : connection;
}

void SdkManager::takeover_started(const std::string& name,
                                  const std::shared_ptr<client::ClientManager>& expected) {
  {
    std::lock_guard lock(takeovers_mutex_);
    takeovers_.insert(name);
    failed_takeovers_.erase(name);
  }
  if (!expected) return;
  if (DeviceHubLink* hub = ensure_subscription_hub_for_device())
    hub->hold_device(expected->serial_number());
}

void SdkManager::takeover_ended(const std::string& name,
                                const std::shared_ptr<client::ClientManager>& expected,
                                bool connected) {
  std::optional<OvixDevice> now = connected ? device(name) : std::nullopt;
  if (now && expected && now->serial_number() != expected->serial_number()) now.reset();
  if (expected) {
    if (DeviceHubLink* hub = ensure_subscription_hub_for_device()) {
      if (now) {
        hub->resume_device(expected->serial_number(), now->connection());
      } else {
        hub->drop_hold(expected->serial_number());
      }
    }
  }
  std::lock_guard lock(takeovers_mutex_);
  takeovers_.erase(name);
  if (!now) failed_takeovers_.insert(name);
  std::erase_if(successors_, [](const auto& link) { return link.first.expired(); });
  if (now && expected && now->connection() != expected)
    successors_.emplace_back(expected, now->connection());
}

bool SdkManager::takeover_in_progress(const std::string& name) const {
  std::lock_guard lock(takeovers_mutex_);
  return takeovers_.contains(name);
}

bool SdkManager::takeover_failed(const std::string& name) const {
  std::lock_guard lock(takeovers_mutex_);
  return failed_takeovers_.contains(name);
}

void SdkManager::takeover_notice(const sharing::TakeoverNotice& notice) {
  std::function<void(const sharing::TakeoverNotice&)> observer;
  {
    std::lock_guard lock(takeovers_mutex_);
    observer = takeover_observer_;
  }
  if (observer) observer(notice);
}

void SdkManager::set_takeover_observer(
    std::function<void(const sharing::TakeoverNotice&)> observer) {
  std::lock_guard lock(takeovers_mutex_);
  takeover_observer_ = std::move(observer);
}

Result<bool, SdkError> SdkManager::disconnect_with_reason(
    const std::string& name, client::DisconnectReason reason,
    const std::shared_ptr<client::ClientManager>& expected) {
  const auto lock_of_name = device_lock(name);
  std::lock_guard name_lock(*lock_of_name);
  const std::optional<std::string> serial = registered_serial(name);
  // The node token goes before the bridge's presence does (closing the device's connection ends
  // the bridge): a process that sees the bridge go ranks itself among the node tokens it then
  // finds, and this process takes no part in the takeover of a device it lets go of.
  bool sharing = false;
  {
    std::lock_guard lock(bridges_mutex_);
    sharing = bridges_.contains(name);
  }
  if (sharing && (!expected || still_bound(name, expected))) drop_node_token(name, true);
  Result<bool, SdkError> outcome = true;
  if (expected) {
    auto removed = client_.disconnect_if_current(name, expected, static_cast<std::uint8_t>(reason));
    if (!removed) {
      outcome = fail(from_client_error(removed.error()));
    } else {
      outcome = *removed;
      if (!*removed && !still_bound(name, expected)) return false;
    }
  } else {
    auto done = client_.disconnect_device(name, static_cast<std::uint8_t>(reason));
    if (!done) outcome = fail(from_client_error(done.error()));
  }
  if (serial) {
    record_device_close_telemetry(*serial, close_kind_of(reason));
    if (reason == client::DisconnectReason::UserInitiated) {
      if (auto stop = device_layer_hooks().stop_hand2_diagnostics) stop(*serial);
    }
  }
  auto released = release(name, expected, serial);
  if (!released && outcome) return fail(released.error());
  return outcome;
}

void SdkManager::drop_node_token(const std::string& name, bool wait) {
  std::shared_ptr<TaskThread> node_token;
  {
    std::lock_guard lock(node_tokens_mutex_);
    auto found = node_tokens_.find(name);
    if (found == node_tokens_.end()) return;
    node_token = std::move(found->second);
    node_tokens_.erase(found);
  }
  node_token->stop.cancel();
  if (wait && !node_token->wait_for(kNodeTokenReleaseWait)) {
    OVIX_LOG_DEBUG(kTarget, "[{}] node token not released within {}ms", name,
                   kNodeTokenReleaseWait.count());
  }
}

Result<bool, SdkError> SdkManager::release(const std::string& name,
                                           const std::shared_ptr<client::ClientManager>& expected,
                                           const std::optional<std::string>& serial_number) {
  if (expected && !still_bound(name, expected)) {
    std::shared_lock lock(devices_mutex_);
    if (devices_.contains(name)) return false;
  }
  std::shared_ptr<TaskThread> bridge;
  {
    std::lock_guard lock(bridges_mutex_);
    auto found = bridges_.find(name);
    if (found != bridges_.end()) {
      // The wait below would block the only thread of the caller's runtime.
      if (on_single_threaded_runtime()) return fail(current_thread_runtime_refusal());
      bridge = std::move(found->second);
      bridges_.erase(found);
    }
  }
  drop_node_token(name, bridge != nullptr);
  if (bridge) {
    bridge->stop.cancel();
    OVIX_LOG_INFO(kTarget, "Sent shutdown signal to DeviceBridge for '{}'", name);
    if (!bridge->wait_for(kBridgeWait)) {
      OVIX_LOG_WARN(kTarget, "Bridge task for '{}' did not complete within 2s timeout", name);
    } else {
      std::lock_guard lock(bridge->mutex);
      if (bridge->failure) {
        OVIX_LOG_WARN(kTarget, "Bridge task for '{}' exited before cleanup completed: {}", name,
                      *bridge->failure);
      }
    }
  }
  {
    std::lock_guard lock(watchers_mutex_);
    auto found = watchers_.find(name);
    if (found != watchers_.end()) {
      found->second->stop.cancel();
      watchers_.erase(found);
    }
  }
  {
    std::unique_lock lock(devices_mutex_);
    auto found = devices_.find(name);
    if (expected && found != devices_.end() && !found->second.same_connection(expected))
      return false;
    if (found != devices_.end()) devices_.erase(found);
  }
  if (serial_number) {
    const DeviceLayerHooks hooks = device_layer_hooks();
    if (hooks.stop_comm_diag_poll) {
      hooks.stop_comm_diag_poll(*serial_number);
    } else {
      stop_comm_diag_poll(*serial_number);
    }
    if (hooks.remove_emf_confidence_state) hooks.remove_emf_confidence_state(*serial_number);
    if (DeviceHubLink* hub = ensure_subscription_hub_for_device())
      hub->unregister_device(*serial_number);
    DeviceTelemetryRegistry::process().unregister(*serial_number);
    if (hooks.stop_device_log_subscription) {
      hooks.stop_device_log_subscription(*serial_number);
    } else {
      stop_device_log(*serial_number);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// What the sharing layer asks

Result<bool, SdkError> SdkManager::disconnect_by_name(
    const std::string& name, std::uint8_t close_reason,
    const std::shared_ptr<client::ClientManager>& expected) {
  const auto reason =
      static_cast<client::DisconnectReason>(std::min<std::uint8_t>(close_reason, 3));
  // A link let go of within a takeover while another process's bridge shares the device is
  // replaced by a link to that bridge, which publishes on the keys the old link reads: the old
  // link's streams go on feeding (the hub holds the device's subscriptions meanwhile) until
  // the new link's take over. With no bridge there, the streams end with the link.
  if (expected && reason == client::DisconnectReason::UserInitiated && takeover_in_progress(name) &&
      sharing::is_device_alive(client::zenoh::device_key_id(expected->serial_number())))
    expected->keep_streams_through_close();
  return disconnect_with_reason(name, reason, expected);
}

namespace internal {

SdkConnectOptions reconnect_options(const std::optional<SdkConnectOptions>& saved) {
  SdkConnectOptions options = saved.value_or(SdkConnectOptions{});
  options.held_retry_within.reset();
  options.share_wait_only_when_shared = true;
  return options;
}

}  // namespace internal

Result<void, SdkError> SdkManager::connect_by_name(const std::string& name) {
  std::optional<std::string> serial;
  std::optional<SdkConnectOptions> saved;
  {
    std::lock_guard lock(last_options_mutex_);
    auto found = last_connects_.find(name);
    if (found != last_connects_.end()) {
      serial = found->second.first;
      saved = found->second.second;
    }
  }
  if (!serial) {
    if (auto registered = device(name)) serial = registered->serial_number();
  }
  if (!serial) return fail(SdkError::device_not_found());
  auto connected = connect(name, BySerialNumber{*serial}, internal::reconnect_options(saved));
  if (!connected) return fail(connected.error());
  return {};
}

void SdkManager::clean_up_disconnected(const std::string& name,
                                       const std::shared_ptr<client::ClientManager>& expected,
                                       client::DisconnectReason reason) {
  OVIX_LOG_INFO(kTarget, "[{}] Disconnect event ({}), cleaning up SDK state", name, reason);
  const std::optional<std::string> serial = registered_serial(name);
  if (serial) record_device_close_telemetry(*serial, close_kind_of(reason));
  const auto lock_of_name = device_lock(name);
  std::lock_guard name_lock(*lock_of_name);
  auto removed = client_.remove_if_current(name, expected);
  if (!removed) {
    OVIX_LOG_DEBUG(kTarget, "[{}] remove_disconnected_device during cleanup returned: {}", name,
                   removed.error());
  } else if (client_.find(name) != nullptr && client_.find(name) != expected) {
    OVIX_LOG_DEBUG(kTarget,
                   "[{}] cleanup skipped: alias no longer maps to the disconnected instance", name);
    return;
  }
  // The hand's diagnostics end with the lost link, after one last report that lists it; they
  // are waited for here, so that the report is written before the release returns rather than
  // beside the release of the connection or the process's exit.
  if (serial && still_bound(name, expected)) {
    if (auto stop = device_layer_hooks().stop_hand2_diagnostics) stop(*serial);
  }
  (void)release(name, expected, serial);
}

}  // namespace ovix::sdk
