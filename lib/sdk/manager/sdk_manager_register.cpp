// The registration of a fresh connection by the SDK manager: the handle entered under its
// name (a predecessor released first), the sharing tasks its connection needs (bridge, node
// token, watchers) and the telemetry and diagnostics tasks of the device. Each task is a
// `TaskThread`, held in the manager's registries until a release stops it; a task started for
// a connection that a release unbound meanwhile is stopped at once.

#include <atomic>
#include <future>
#include <thread>

#include "base/exception_text.hpp"
#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/runtime.hpp"
#include "client/zenoh/keys.hpp"
#include "sdk/client_error.hpp"
#include "sdk/manager/device_hooks.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/manager/sdk_manager_internal.hpp"
#include "sdk/telemetry/device_source/device_sources.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace ovix::sdk {
namespace {

using internal::kTarget;
constexpr auto kNodeTokenWait = std::chrono::seconds(5);

}  // namespace

void start_device_diagnostics_tasks(const std::string& name, const OvixDevice& device) {
  const DeviceLayerHooks hooks = device_layer_hooks();
  switch (device.device_type()) {
    case core::kDeviceClassGlove:
      if (hooks.start_glove_error_code_log) hooks.start_glove_error_code_log(name, device);
      break;
    case core::kDeviceClassHand2:
      if (hooks.start_hand2_error_code_log) hooks.start_hand2_error_code_log(name, device);
      if (hooks.start_hand2_diagnostics) hooks.start_hand2_diagnostics(name, device);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Task threads

std::shared_ptr<SdkManager::TaskThread> SdkManager::TaskThread::start(
    std::string label, std::string thread_name,
    std::function<void(base::channel::CancellationToken)> body) {
  auto task = std::make_shared<TaskThread>();
  task->label = std::move(label);
  task->thread_name = std::move(thread_name);
  std::thread([task, body = std::move(body)] {
    base::name_this_thread(task->thread_name);
    std::optional<std::string> failure;
    try {
      body(task->stop);
    } catch (...) {
      failure = base::exception_text(std::current_exception());
      OVIX_LOG_ERROR(kTarget, "{} ended by an exception: {}", task->label, *failure);
    }
    std::lock_guard lock(task->mutex);
    task->ended = true;
    task->failure = std::move(failure);
    task->ended_cv.notify_all();
  }).detach();
  return task;
}

std::shared_ptr<SdkManager::TaskThread> SdkManager::TaskThread::start_task(
    std::string label, std::string thread_name,
    const decltype(ManagerSharingHooks::spawn_task)& spawn,
    const std::function<asio::awaitable<void>(base::channel::CancellationToken)>& body,
    std::function<void(base::channel::CancellationToken)> blocking, std::function<void()> after) {
  if (spawn && body) {
    auto task = std::make_shared<TaskThread>();
    task->label = label;
    if (spawn(body(task->stop), [task, after](std::optional<std::string> failure) {
          if (failure)
            OVIX_LOG_ERROR(kTarget, "{} ended by an exception: {}", task->label, *failure);
          if (after) after();
          std::lock_guard lock(task->mutex);
          task->ended = true;
          task->failure = std::move(failure);
          task->ended_cv.notify_all();
        })) {
      return task;
    }
  }
  return start(std::move(label), std::move(thread_name),
               [blocking = std::move(blocking), after](base::channel::CancellationToken stop) {
                 blocking(stop);
                 if (after) after();
               });
}

bool SdkManager::TaskThread::wait_for(std::chrono::nanoseconds limit) {
  std::optional<client::internal::BlockInPlace> keep_served;
  if (client::Runtime* current = client::Runtime::current()) keep_served.emplace(current);
  std::unique_lock lock(mutex);
  return ended_cv.wait_for(lock, limit, [this] { return ended; });
}

// ---------------------------------------------------------------------------------------------
// Registration

bool SdkManager::still_bound(const std::string& name,
                             const std::shared_ptr<client::ClientManager>& connection) const {
  std::shared_lock lock(devices_mutex_);
  auto found = devices_.find(name);
  return found != devices_.end() && found->second.same_connection(connection);
}

OvixDevice SdkManager::register_connection(const std::string& name,
                                           std::shared_ptr<client::ClientManager> connection,
                                           bool sharing, bool attach) {
  std::optional<OvixDevice> device;
  {
    const auto lock_of_name = device_lock(name);
    std::lock_guard name_lock(*lock_of_name);
    const std::optional<std::string> predecessor = registered_serial(name);
    if (predecessor) {
      OVIX_LOG_INFO(kTarget,
                    "[{}] cleaning up predecessor connection state (sn {}) before re-register",
                    name, *predecessor);
      (void)release(name, nullptr, predecessor);
    }
    device = OvixDevice::create(connection, sharing);
    std::unique_lock lock(devices_mutex_);
    devices_.insert_or_assign(name, *device);
  }

  const ManagerSharingHooks hooks = manager_sharing_hooks();
  const bool zenoh_backend = hooks.is_zenoh_backend && hooks.is_zenoh_backend(*connection);
  if (zenoh_backend) {
    start_zenoh_tasks(name, *device, sharing, attach);
  } else {
    start_direct_tasks(name, *device, sharing);
  }

  register_telemetry_context(*device);
  // The device telemetry sources and tasks, only while telemetry runs.
  (void)register_device_telemetry_sources(*device);
  start_device_telemetry_tasks(*device);
  if (device->device_type() == core::kDeviceClassHand2) {
    if (auto readback = device_layer_hooks().readback_control_mode) readback(name, *device);
  }
  start_device_diagnostics_tasks(name, *device);
  return *device;
}

std::uint32_t SdkManager::claim_node_number(const std::string& name, const OvixDevice& device) {
  const ManagerSharingHooks hooks = manager_sharing_hooks();
  if (!hooks.node_token_task) return 1;
  auto reply = std::make_shared<std::promise<std::optional<std::uint32_t>>>();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto future = reply->get_future();
  const std::string key = client::zenoh::device_key_id(device.serial_number());
  std::function<void(std::optional<std::uint32_t>)> report =
      [reply, reported](std::optional<std::uint32_t> number) {
        if (!reported->exchange(true)) reply->set_value(number);
      };
  std::function<asio::awaitable<void>(base::channel::CancellationToken)> as_task;
  if (hooks.node_token_coroutine) {
    as_task = [task_fn = hooks.node_token_coroutine, name, key,
               report](base::channel::CancellationToken stop) {
      return task_fn(name, key, report, stop);
    };
  }
  auto task = TaskThread::start_task(
      "[" + name + "] node token", "node-token", hooks.spawn_task, as_task,
      [task_fn = hooks.node_token_task, name, key, report](base::channel::CancellationToken stop) {
        task_fn(name, key, report, stop);
      },
      [report] { report(std::nullopt); });
  if (future.wait_for(kNodeTokenWait) != std::future_status::ready) {
    task->stop.cancel();
    return 1;
  }
  const std::optional<std::uint32_t> number = future.get();
  if (!number) {
    task->stop.cancel();
    return 1;
  }
  std::shared_ptr<TaskThread> previous;
  {
    std::lock_guard lock(node_tokens_mutex_);
    previous = std::exchange(node_tokens_[name], task);
  }
  // Dropped without waiting; a racing release that missed the insert is caught here.
  if (!still_bound(name, device.connection())) {
    std::lock_guard lock(node_tokens_mutex_);
    auto found = node_tokens_.find(name);
    if (found != node_tokens_.end() && found->second == task) node_tokens_.erase(found);
    task->stop.cancel();
  }
  return *number;
}

void SdkManager::start_direct_tasks(const std::string& name, const OvixDevice& device,
                                    bool sharing) {
  const ManagerSharingHooks hooks = manager_sharing_hooks();
  const auto connection = device.connection();
  if (hooks.disconnect_event_cleanup_task) {
    hooks.disconnect_event_cleanup_task(name, client_.subscribe_device_events(), connection);
  }
  if (!sharing) return;
  (void)claim_node_number(name, device);
  if (!hooks.run_device_bridge) {
    OVIX_LOG_DEBUG(kTarget,
                   "[{}] device sharing is not available in this program; no bridge started", name);
    return;
  }
  std::function<asio::awaitable<void>(base::channel::CancellationToken)> as_task;
  if (hooks.device_bridge_task) {
    as_task = [task_fn = hooks.device_bridge_task, name,
               connection](base::channel::CancellationToken shutdown) {
      return task_fn(name, connection, shutdown);
    };
  }
  auto bridge = TaskThread::start_task(
      "Bridge task for '" + name + "'", "bridge-task", hooks.spawn_task, as_task,
      [run = hooks.run_device_bridge, name, connection](base::channel::CancellationToken shutdown) {
        run(name, connection, shutdown);
      });
  std::shared_ptr<TaskThread> retired;
  {
    std::lock_guard lock(bridges_mutex_);
    retired = std::exchange(bridges_[name], bridge);
  }
  if (retired) retired->stop.cancel();  // its task sees the shutdown signal; not waited for
  if (!still_bound(name, connection)) {
    // A disconnect ran between the insert of the device and this one: stop the bridge now.
    std::shared_ptr<TaskThread> ours;
    {
      std::lock_guard lock(bridges_mutex_);
      auto found = bridges_.find(name);
      if (found != bridges_.end() && found->second == bridge) {
        ours = found->second;
        bridges_.erase(found);
      }
    }
    if (ours) ours->stop.cancel();
  }
}

void SdkManager::start_zenoh_tasks(const std::string& name, const OvixDevice& device, bool sharing,
                                   bool attach) {
  const ManagerSharingHooks hooks = manager_sharing_hooks();
  const auto connection = device.connection();
  const bool direct_access = hooks.direct_access && hooks.direct_access(*connection);
  enum class Start { Nothing, DisconnectOnly, BridgeWatcher } start;
  if (attach || direct_access) {
    start = Start::DisconnectOnly;
  } else if (!sharing) {
    start = Start::Nothing;
  } else if (connection->protocol_name() == "ovix-proto") {
    start = Start::BridgeWatcher;
  } else {
    start = Start::DisconnectOnly;
  }
  if (start == Start::Nothing) return;
  std::shared_ptr<TaskThread> watcher;
  const std::string sn = device.serial_number();
  if (start == Start::BridgeWatcher) {
    const std::uint32_t priority = claim_node_number(name, device);
    if (!hooks.bridge_watcher_task) return;
    watcher = TaskThread::start(
        "[" + name + "] bridge watcher", "bridge-watcher",
        [task = hooks.bridge_watcher_task, name, sn, connection, priority](
            base::channel::CancellationToken stop) { task(name, sn, connection, priority, stop); });
  } else {
    if (!hooks.disconnect_only_watcher_task) return;
    watcher = TaskThread::start(
        "[" + name + "] disconnect watcher", "disconnect-watch",
        [task = hooks.disconnect_only_watcher_task, name, sn,
         connection](base::channel::CancellationToken stop) { task(name, sn, connection, stop); });
  }
  {
    std::lock_guard lock(watchers_mutex_);
    watchers_[name] = watcher;  // a handle that was there is dropped without waiting
  }
  if (!still_bound(name, connection)) {
    std::lock_guard lock(watchers_mutex_);
    auto found = watchers_.find(name);
    if (found != watchers_.end() && found->second == watcher) watchers_.erase(found);
    watcher->stop.cancel();
  }
}

void SdkManager::register_telemetry_context(const OvixDevice& device) {
  const auto& connection = device.connection();
  DeviceTelemetryContext context;
  if (connection->find_resource_info("device_mode")) {
    // The device serves its mode as one byte.
    const auto mode = connection->get<std::uint8_t>("device_mode");
    if (mode) {
      context.fields.insert("device_mode", base::json::Value(static_cast<std::int64_t>(*mode)));
    } else {
      OVIX_LOG_WARN(kTarget, "Telemetry: device_mode read failed: {}",
                    from_client_error(mode.error()));
    }
  } else {
    OVIX_LOG_DEBUG(kTarget, "Telemetry: device_mode resource unavailable at '{}'", "device_mode");
  }
  context.fields.insert("device_type",
                        base::json::Value(static_cast<std::int64_t>(device.device_type())));
  context.fields.insert("device_side", base::json::Value(device.handedness_text()));
  context.fields.insert("firmware_version", base::json::Value(connection->firmware_version()));
  const std::uint8_t type = device.device_type();
  if (type < 1 || type > 3 || device.handedness_text().empty() ||
      connection->firmware_version().empty()) {
    OVIX_LOG_WARN(kTarget,
                  "Telemetry: 设备 '{}' 的连接上下文不完整 (device_type={}, device_side='{}', "
                  "firmware_version='{}')，connect_open 将缺少这些公共字段",
                  device.device_name(), type, device.handedness_text(),
                  connection->firmware_version());
  }
  DeviceTelemetryRegistry::process().register_context(device.serial_number(), std::move(context));
  record_event("behavior.connect_open", EventCategory::Behavior, base::json::Value::object({}),
               device.serial_number(), CapturePath::Disk);
}
}  // namespace ovix::sdk
