#include "sdk/manager/sdk_manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/exception_text.hpp"
#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/runtime.hpp"
#include "client/transport/usb.hpp"
#include "client/zenoh/session_config.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/device_layer_hooks.hpp"
#include "sdk/device/hand1/hand1_backend.hpp"
#include "sdk/device/hand2/diagnostics/comm_diag.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/manager/connect_rules.hpp"
#include "sdk/manager/device_hooks.hpp"
#include "sdk/manager/sharing_defaults.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/hub_task.hpp"
#include "sdk/telemetry/device_source/device_sources.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/telemetry.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kTarget = "ovix_sdk::manager";
constexpr auto kBridgeWait = std::chrono::seconds(2);
constexpr auto kNodeTokenWait = std::chrono::seconds(5);
constexpr auto kConnectTimeout = std::chrono::seconds(30);

std::string key_serial(std::string serial) {
  std::replace(serial.begin(), serial.end(), '.', '_');
  return serial;
}

std::string_view transport_label(const client::ScannedDevice& device) {
  if (device.transport == client::DeviceTransport::Zenoh &&
      !device.address.starts_with("zenoh://")) {
    return "Udp";
  }
  return client::debug_name(device.transport);
}

client::DeviceInfo device_info_of(const DiscoveryRecord& record) {
  client::DeviceInfo info;
  info.address = record.address;
  info.serial_number = record.serial_number;
  info.firmware_version = record.firmware_version;
  info.local_ip = record.local_ip;
  info.handedness = record.handedness;
  info.transport = record.transport;
  info.device_type = record.device_type;
  return info;
}

std::string_view side_name(std::uint8_t handedness) {
  return handedness == client::kHandLeft ? "left" : "right";
}

// The thread of the caller is one of a single-threaded runtime's: it must not block.
bool on_single_threaded_runtime() {
  client::Runtime* current = client::Runtime::current();
  return current != nullptr && !current->multi_threaded();
}

// Serial numbers compared in their key form.
bool same_key(const std::string& a, const std::string& b) { return key_serial(a) == key_serial(b); }

void report_handshake_failure(const SdkError& error) {
  if (error.kind() == SdkError::Kind::DeviceNotFound) return;
  // Sent without a device, whatever was being connected.
  // Without serial numbers and addresses: the reason tells what failed, not where.
  record_handshake_fail(HandshakeFail{error.message()});
}

void record_device_close(const std::string& serial_number, std::uint8_t close_kind) {
  record_device_close_telemetry(serial_number, close_kind);
}

std::mutex& hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
ManagerSharingHooks& sharing_slot() {
  static ManagerSharingHooks hooks;
  return hooks;
}
DeviceLayerHooks& device_slot() {
  static DeviceLayerHooks hooks;
  return hooks;
}

}  // namespace

ManagerSharingHooks set_manager_sharing_hooks(ManagerSharingHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  return std::exchange(sharing_slot(), std::move(hooks));
}
ManagerSharingHooks manager_sharing_hooks() {
  std::lock_guard lock(hooks_mutex());
  return sharing_slot();
}
DeviceLayerHooks set_device_layer_hooks(DeviceLayerHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  return std::exchange(device_slot(), std::move(hooks));
}
DeviceLayerHooks device_layer_hooks() {
  std::lock_guard lock(hooks_mutex());
  return device_slot();
}

client::ClientError zenoh_unavailable() {
  return client::ClientError::unsupported(
      "device sharing over Zenoh is not available in this program");
}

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

DiscoveryRecord discovery_record_from(const client::ScannedDevice& device) {
  DiscoveryRecord record;
  record.address = device.address;
  record.serial_number = device.serial_number;
  record.firmware_version = device.firmware_version.empty()
                                ? std::nullopt
                                : std::optional<std::string>(device.firmware_version);
  if (device.local_ip && !device.local_ip->empty()) record.local_ip = device.local_ip;
  record.handedness = device.handedness;
  record.transport = device.transport;
  record.device_type = device.device_type;
  return record;
}

std::string scan_summary_line(const std::vector<client::ScannedDevice>& devices) {
  if (devices.empty()) return "scan complete: no devices found";
  std::map<std::string, std::size_t> counts;  // byte order of the labels
  for (const auto& device : devices) ++counts[std::string(transport_label(device))];
  std::string parts;
  for (const auto& [label, count] : counts) {
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{}: {}", label, count);
  }
  return fmt::format("scan complete: {} device(s) total ({})", devices.size(), parts);
}

// ---------------------------------------------------------------------------------------------
// Task threads

struct SdkManager::TaskThread {
  std::string label;
  std::string thread_name;  // what the thread is called (its job, at most 15 bytes kept)
  base::channel::CancellationToken stop;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::optional<std::string> failure;

  static std::shared_ptr<TaskThread> start(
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

  /// `body` as a task through `spawn` when both are there, else `blocking` on a thread.
  static std::shared_ptr<TaskThread> start_task(
      std::string label, std::string thread_name,
      const decltype(ManagerSharingHooks::spawn_task)& spawn,
      const std::function<asio::awaitable<void>(base::channel::CancellationToken)>& body,
      std::function<void(base::channel::CancellationToken)> blocking,
      std::function<void()> after = {}) {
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

  // Waits for the end; on a worker of a multi-threaded runtime the runtime stays served.
  bool wait_for(std::chrono::nanoseconds limit) {
    std::optional<client::internal::BlockInPlace> keep_served;
    if (client::Runtime* current = client::Runtime::current()) keep_served.emplace(current);
    std::unique_lock lock(mutex);
    return ended_cv.wait_for(lock, limit, [this] { return ended; });
  }
  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

// ---------------------------------------------------------------------------------------------
// State and queries

SdkManager::SdkManager() : client_(client::registry_global()) {}

std::shared_ptr<SdkManager> SdkManager::global_shared() {
  // Never destroyed: tasks may still reach it while the process ends.
  static auto* manager = [] {
    auto* created = new std::shared_ptr<SdkManager>(new SdkManager());
    std::weak_ptr<SdkManager> weak = *created;
    ensure_device_layer_hooks();
    ManagerSharingHooks hooks = manager_sharing_hooks();
    if (!hooks.is_zenoh_backend && !hooks.run_device_bridge) {
      hooks =
          sharing_layer_hooks(std::weak_ptr<sharing::SharingHost>(*created), record_device_close);
      set_manager_sharing_hooks(hooks);
    }
    if (hooks.device_event_telemetry_task) {
      static HubStartOnce telemetry_started;
      start_once_on_hub_runtime(telemetry_started, [&] {
        return hooks.device_event_telemetry_task((*created)->client_.subscribe_device_events());
      });
    }
    return created;
  }();
  return *manager;
}

SdkManager& SdkManager::global() { return *global_shared(); }

base::channel::BroadcastReceiver<client::DeviceEvent> SdkManager::subscribe_device_events() const {
  return client_.subscribe_device_events();
}

std::shared_ptr<std::mutex> SdkManager::device_lock(const std::string& name) {
  std::lock_guard lock(device_locks_mutex_);
  auto& slot = device_locks_[name];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<OvixDevice> SdkManager::device(const std::string& name) const {
  std::shared_lock lock(devices_mutex_);
  auto found = devices_.find(name);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::vector<DeviceTopicEntry> unique_global_topics(
    const std::vector<std::vector<DeviceTopicEntry>>& lists) {
  std::vector<DeviceTopicEntry> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      if (entry.is_global && seen.insert(entry.path).second) out.push_back(entry);
    }
  }
  return out;
}

std::vector<DeviceTopicEntry> SdkManager::global_topic_list() {
  std::vector<std::vector<DeviceTopicEntry>> lists;
  for (const auto& [name, device] : list_devices()) lists.push_back(device.topic_list());
  return unique_global_topics(lists);
}

std::vector<std::pair<std::string, OvixDevice>> SdkManager::list_devices() {
  std::vector<std::pair<std::string, std::shared_ptr<client::ClientManager>>> held;
  for (const std::string& alias : client_.list_aliases()) {
    if (auto connection = client_.find(alias)) held.emplace_back(alias, std::move(connection));
  }
  std::set<std::string> names;
  for (const auto& entry : held) names.insert(entry.first);
  {
    std::unique_lock lock(devices_mutex_);
    std::erase_if(devices_, [&](const auto& entry) { return !names.contains(entry.first); });
  }
  std::vector<std::pair<std::string, OvixDevice>> out;
  std::vector<std::pair<std::string, std::shared_ptr<client::ClientManager>>> missing;
  {
    std::shared_lock lock(devices_mutex_);
    for (const auto& [name, connection] : held) {
      auto found = devices_.find(name);
      if (found != devices_.end()) {
        out.emplace_back(name, found->second);
      } else {
        missing.emplace_back(name, connection);
      }
    }
  }
  if (missing.empty()) return out;
  std::vector<std::pair<std::string, OvixDevice>> created;
  for (const auto& [name, connection] : missing) {
    created.emplace_back(name, OvixDevice::from_connection(connection));
  }
  std::unique_lock lock(devices_mutex_);
  for (auto& [name, device] : created) {
    auto [slot, inserted] = devices_.try_emplace(name, device);
    out.emplace_back(name, slot->second);
  }
  return out;
}

std::map<std::string, OvixDevice> SdkManager::device_map() {
  std::map<std::string, OvixDevice> out;
  for (auto& [name, device] : list_devices()) out.emplace(name, std::move(device));
  return out;
}

SdkManager::Holdings SdkManager::holdings(const std::string& name) const {
  Holdings h;
  {
    std::shared_lock lock(devices_mutex_);
    h.device = devices_.contains(name);
  }
  {
    std::lock_guard lock(bridges_mutex_);
    h.bridge = bridges_.contains(name);
  }
  {
    std::lock_guard lock(node_tokens_mutex_);
    h.node_token = node_tokens_.contains(name);
  }
  {
    std::lock_guard lock(watchers_mutex_);
    h.watcher = watchers_.contains(name);
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Scan

Result<std::vector<client::ScannedDevice>, SdkError> SdkManager::scan(
    std::uint8_t filter, const client::DiscoveryOptions& where) {
  std::vector<client::ScannedDevice> devices;
  try {
    devices = client::ClientManager::scan(where);
  } catch (...) {
    return fail(SdkError::internal(base::exception_text(std::current_exception())));
  }
  // The native driver is not part of this build: its scan finds nothing.
  std::vector<DiscoveryRecord> records;
  records.reserve(devices.size());
  for (const auto& device : devices) records.push_back(discovery_record_from(device));
  {
    std::unique_lock lock(discovered_mutex_);
    discovered_ = std::move(records);
  }
  OVIX_LOG_INFO(kTarget, "{}", scan_summary_line(devices));
  if (filter != 255) {
    std::erase_if(devices, [filter](const auto& d) { return d.device_type != filter; });
  }
  return devices;
}

std::optional<std::string> find_zenoh_record(const std::vector<DiscoveryRecord>& records,
                                             std::string_view address) {
  for (const auto& r : records) {
    if (r.transport == client::DeviceTransport::Zenoh && r.address == address)
      return r.serial_number;
  }
  return std::nullopt;
}

std::vector<DiscoveryRecord> SdkManager::discovered() const {
  std::shared_lock lock(discovered_mutex_);
  return discovered_;
}

std::vector<DiscoveryRecord> SdkManager::fallback_scan() {
  std::vector<DiscoveryRecord> records;
  for (const auto& device : client::ClientManager::scan())
    records.push_back(discovery_record_from(device));
  std::unique_lock lock(discovered_mutex_);
  discovered_ = records;
  return records;
}

// ---------------------------------------------------------------------------------------------
// Connect

Result<OvixDevice, SdkError> SdkManager::connect(const std::string& name, ConnectTarget target,
                                                 std::optional<SdkConnectOptions> options) {
  if (auto checked = check_device_name(name); !checked) return fail(checked.error());
  const SdkConnectOptions chosen = options.value_or(SdkConnectOptions{});
  // Taken before the target is handed on: a reconnect by name asks for this serial number.
  std::optional<std::string> requested_sn;
  if (const auto* by_sn = std::get_if<BySerialNumber>(&target)) requested_sn = by_sn->serial_number;
  auto result = connect_inner(name, std::move(target), chosen);
  if (!result) {
    report_handshake_failure(result.error());
  } else {
    std::lock_guard lock(last_options_mutex_);
    last_connects_[name] = {requested_sn.value_or(result->serial_number()), chosen};
  }
  return result;
}

Result<OvixDevice, SdkError> SdkManager::connect_inner(const std::string& name,
                                                       ConnectTarget target,
                                                       const SdkConnectOptions& options) {
  client::ConnectOptions client_options;
  // The handshake's attempts apply to DISCOVER and HELLO only; every later request of the
  // session keeps the connection's own time-out and retransmissions.
  if (options.handshake_attempt_timeout_ms && options.handshake_retries) {
    client_options.handshake = client::ConnectOptions::HandshakeAttempts{
        std::max<std::uint64_t>(*options.handshake_attempt_timeout_ms, 1),
        *options.handshake_retries};
  }
  client_options.heartbeat_interval_ms = options.heartbeat_interval_ms;
  client_options.session_timeout_count =
      static_cast<std::uint8_t>(std::min<std::uint16_t>(options.heartbeat_miss_limit, 255));
  std::optional<std::chrono::milliseconds> sync;
  if (options.auto_time_sync_interval_ms)
    sync = std::chrono::milliseconds(*options.auto_time_sync_interval_ms);
  auto with_sync = client_options.with_auto_time_sync_interval(sync);
  if (!with_sync) return fail(from_client_error(with_sync.error()));
  client_options = *with_sync;

  ZenohConnectParams zenoh;
  zenoh.endpoint = options.zenoh_connect_endpoint;
  zenoh.role = options.attach_only ? kZenohRoleClientAttach : options.zenoh_session_role;
  zenoh.options = client_options;
  client::zenoh::zenoh_lease_ms.store(static_cast<std::uint64_t>(options.zenoh_lease_interval_ms) *
                                      options.zenoh_lease_multiplier);

  return std::visit(
      [&](auto& t) -> Result<OvixDevice, SdkError> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, BySerialNumber>) {
          return connect_serial(name, t.serial_number, options, client_options, zenoh);
        } else if constexpr (std::is_same_v<T, ByAddress>) {
          return connect_address(name, t.address, options, client_options, zenoh);
        } else if constexpr (std::is_same_v<T, NativeTarget>) {
          if (options.attach_only) return fail(attach_only_native_target());
          return connect_native(t, options.attach_only);
        } else {
          return connect_handedness(name, t, options, client_options, zenoh);
        }
      },
      target);
}

namespace {

/// The shared session opened beside the handshake of a direct connect whose device will be
/// shared: registration claims the device's node number through that session, and opening it
/// takes about as long as the handshake, so the two overlap instead of following each other.
/// Registration starts once the open has ended (`wait`); a connect that fails waits for it too
/// (the destructor), so no open outlives the connect that started it.
class SessionOpening {
 public:
  explicit SessionOpening(bool sharing) {
    if (!sharing) return;
    const ManagerSharingHooks hooks = manager_sharing_hooks();
    if (!hooks.open_shared_session || !hooks.node_token_task) return;
    try {
      done_ = std::async(std::launch::async, hooks.open_shared_session);
    } catch (const std::system_error& e) {
      // No thread for it: the node-token task opens the session itself, as without this.
      OVIX_LOG_DEBUG(kTarget, "Zenoh session not opened beside the handshake: {}", e.what());
    }
  }
  SessionOpening(const SessionOpening&) = delete;
  SessionOpening& operator=(const SessionOpening&) = delete;
  ~SessionOpening() { wait(); }

  void wait() {
    if (!done_.valid()) return;
    try {
      done_.get();
    } catch (const std::exception& e) {
      // The node-token task meets the same failure when it asks for the session, and says so.
      OVIX_LOG_DEBUG(kTarget, "Zenoh session open beside the handshake failed: {}", e.what());
    }
  }

 private:
  std::future<void> done_;
};

ConnectionResult attach_connect(const ManagerSharingHooks& hooks, const std::string& name,
                                const std::string& serial, ZenohConnectParams zenoh) {
  if (!hooks.connect_by_locator) return fail(zenoh_unavailable());
  zenoh.role = kZenohRoleClientAttach;
  return hooks.connect_by_locator(name, "zenoh://" + key_serial(serial), serial, zenoh);
}

ConnectionResult fallback_connect(const ManagerSharingHooks& hooks, const std::string& name,
                                  const std::string& serial, const ZenohConnectParams& zenoh) {
  if (!hooks.connect_by_serial) return fail(zenoh_unavailable());
  return hooks.connect_by_serial(name, serial, zenoh);
}

}  // namespace

Result<OvixDevice, SdkError> SdkManager::connect_native(const NativeTarget& target, bool) {
  // The first-generation hand's open refuses with the driver's own text when its USB driver
  // is not part of this build.
  auto session = open_first_generation_hand(
      target.device.empty() ? std::nullopt : std::optional<std::string_view>(target.device));
  if (!session) return fail(std::move(session.error()));
  return fail(SdkError::internal("hand open: no session adapter for this driver"));
}

Result<OvixDevice, SdkError> SdkManager::connect_serial(
    const std::string& name, const std::string& sn, const SdkConnectOptions& options,
    const client::ConnectOptions& client_options, const ZenohConnectParams& zenoh) {
  const ManagerSharingHooks hooks = manager_sharing_hooks();
  auto find = [&](const std::vector<DiscoveryRecord>& records) -> std::optional<DiscoveryRecord> {
    for (const auto& r : records) {
      if (r.serial_number == sn) return r;
    }
    return std::nullopt;
  };
  std::optional<DiscoveryRecord> record = find(discovered());
  if (!record) record = find(fallback_scan());

  if (record) {
    if (record->transport == client::DeviceTransport::Usb &&
        record->address.starts_with(kNativeHandUsbPrefix)) {
      if (options.attach_only) {
        return fail(SdkError::unsupported_operation(
            "attach-only connections require an existing shared Zenoh session"));
      }
      return connect_native(NativeTarget{sn, true}, false);
    }
    if (options.attach_only && record->transport != client::DeviceTransport::Zenoh) {
      auto attached = attach_connect(hooks, name, sn, zenoh);
      if (!attached) return fail(from_client_error(attached.error()));
      return register_connection(name, *attached, options.zenoh_sharing, true);
    }
    SessionOpening opening(options.zenoh_sharing);
    auto direct = client_.connect_discovered(name, sn, device_info_of(*record), client_options);
    opening.wait();
    if (direct)
      return register_connection(name, *direct, options.zenoh_sharing, options.attach_only);
    if (!options.zenoh_sharing) return fail(from_client_error(direct.error()));
    OVIX_LOG_INFO(kTarget, "Direct connect failed for '{}', trying Zenoh (sn: {})...", name,
                  key_serial(sn));
    auto shared = fallback_connect(hooks, name, sn, zenoh);
    if (shared)
      return register_connection(name, *shared, options.zenoh_sharing, options.attach_only);
    OVIX_LOG_WARN(kTarget, "Zenoh fallback failed for '{}': {}", name, shared.error());
    return fail(from_client_error(direct.error()));
  }

  if (!options.zenoh_sharing && !options.attach_only) {
    return fail(from_client_error(client::ClientError::sn_not_found(sn)));
  }
  OVIX_LOG_INFO(kTarget, "Device '{}' not found via scan, trying Zenoh (sn: {})...", name,
                key_serial(sn));
  if (options.attach_only) {
    auto attached = attach_connect(hooks, name, sn, zenoh);
    if (!attached) return fail(from_client_error(attached.error()));
    return register_connection(name, *attached, options.zenoh_sharing, true);
  }
  auto shared = fallback_connect(hooks, name, sn, zenoh);
  if (shared) return register_connection(name, *shared, options.zenoh_sharing, options.attach_only);
  OVIX_LOG_WARN(kTarget, "Zenoh fallback failed for '{}': {}", name, shared.error());
  return fail(from_client_error(client::ClientError::sn_not_found(sn)));
}

Result<OvixDevice, SdkError> SdkManager::connect_address(
    const std::string& name, const std::string& address, const SdkConnectOptions& options,
    const client::ConnectOptions& client_options, const ZenohConnectParams& zenoh) {
  auto route = route_address(address, options.attach_only);
  if (!route) return fail(route.error());
  if (const auto* native = std::get_if<NativeRoute>(&*route)) {
    return connect_native(NativeTarget{native->rest, true}, false);
  }
  if (std::holds_alternative<ZenohLocatorRoute>(*route)) {
    auto find = [&] { return find_zenoh_record(discovered(), address); };
    std::optional<std::string> serial = find();
    if (!serial) {
      auto scanned = scan();
      if (!scanned) {
        OVIX_LOG_WARN(kTarget, "Zenoh connect-by-address {}: scan fallback failed: {}", address,
                      scanned.error());
      }
      serial = find();
    }
    if (serial) {
      const ManagerSharingHooks hooks = manager_sharing_hooks();
      if (!hooks.connect_by_locator) return fail(from_client_error(zenoh_unavailable()));
      auto shared = hooks.connect_by_locator(name, address, *serial, zenoh);
      if (!shared) return fail(from_client_error(shared.error()));
      return register_connection(name, *shared, options.zenoh_sharing, options.attach_only);
    }
    if (options.attach_only) return fail(attach_only_without_shared_record());
  }
  SessionOpening opening(options.zenoh_sharing);
  auto direct = client_.connect_by_address(name, address, client_options);
  opening.wait();
  if (!direct) return fail(from_client_error(direct.error()));
  return register_connection(name, *direct, options.zenoh_sharing, options.attach_only);
}

Result<DiscoveryRecord, SdkError> choose_by_handedness(const std::vector<DiscoveryRecord>& records,
                                                       const ByHandedness& target) {
  // Duplicates of one serial number: a direct address replaces a Zenoh one, and a known hand
  // side is kept.
  std::vector<DiscoveryRecord> merged;
  for (const auto& record : records) {
    if (record.serial_number.empty()) {
      merged.push_back(record);
      continue;
    }
    auto same = std::find_if(merged.begin(), merged.end(), [&](const DiscoveryRecord& m) {
      return !m.serial_number.empty() && same_key(m.serial_number, record.serial_number);
    });
    if (same == merged.end()) {
      merged.push_back(record);
      continue;
    }
    if (same->address.starts_with("zenoh://") && !record.address.starts_with("zenoh://")) {
      const std::uint8_t known = same->handedness;
      *same = record;
      if (same->handedness == client::kHandUnknown) same->handedness = known;
    } else if (same->handedness == client::kHandUnknown) {
      same->handedness = record.handedness;
    }
  }
  std::vector<DiscoveryRecord> candidates;
  for (const auto& record : merged) {
    const std::uint8_t type = record.device_type >= 4 ? 0 : record.device_type;
    if (target.device_type != 255 && type != target.device_type) continue;
    if (record.serial_number.empty()) continue;
    const std::uint8_t side =
        record.handedness == client::kHandUnknown
            ? client::handedness_from_serial(record.device_type, record.serial_number)
            : record.handedness;
    if (side == target.handedness) candidates.push_back(record);
  }
  if (candidates.empty()) return fail(SdkError::device_not_found());
  if (candidates.size() > 1) {
    std::vector<std::string> sns;
    for (const auto& c : candidates) sns.push_back(c.serial_number);
    return fail(SdkError::ambiguous_handedness(std::string(side_name(target.handedness)), sns));
  }
  return candidates.front();
}

Result<OvixDevice, SdkError> SdkManager::connect_handedness(
    const std::string& name, const ByHandedness& target, const SdkConnectOptions& options,
    const client::ConnectOptions& client_options, const ZenohConnectParams& zenoh) {
  auto choice = choose_by_handedness(fallback_scan(), target);
  if (!choice) return fail(choice.error());
  const DiscoveryRecord& chosen = *choice;
  const ManagerSharingHooks hooks = manager_sharing_hooks();
  if (options.attach_only) {
    auto attached = attach_connect(hooks, name, chosen.serial_number, zenoh);
    if (!attached) return fail(from_client_error(attached.error()));
    return register_connection(name, *attached, options.zenoh_sharing, true);
  }
  SessionOpening opening(options.zenoh_sharing);
  auto direct = client_.connect_discovered(name, chosen.serial_number, device_info_of(chosen),
                                           client_options);
  opening.wait();
  if (direct) return register_connection(name, *direct, options.zenoh_sharing, false);
  if (!options.zenoh_sharing) return fail(from_client_error(direct.error()));
  OVIX_LOG_INFO(
      kTarget, "Direct connect failed for handedness {} (sn '{}'), trying Zenoh (sn: {})...",
      side_name(target.handedness), chosen.serial_number, key_serial(chosen.serial_number));
  auto shared = fallback_connect(hooks, name, chosen.serial_number, zenoh);
  if (shared) return register_connection(name, *shared, options.zenoh_sharing, false);
  OVIX_LOG_WARN(kTarget, "Zenoh fallback failed for handedness {} (sn '{}'): {}",
                side_name(target.handedness), chosen.serial_number, shared.error());
  return fail(from_client_error(direct.error()));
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
    std::optional<std::string> predecessor;
    {
      std::shared_lock lock(devices_mutex_);
      auto found = devices_.find(name);
      if (found != devices_.end()) predecessor = found->second.serial_number();
    }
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
  const std::string key = key_serial(device.serial_number());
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

// ---------------------------------------------------------------------------------------------
// Disconnect and release

Result<void, SdkError> SdkManager::disconnect(const std::string& name) {
  auto result = disconnect_with_reason(name, client::DisconnectReason::UserInitiated, nullptr);
  if (!result) return fail(result.error());
  return {};
}

Result<bool, SdkError> SdkManager::disconnect_if_current(
    const std::string& name, const std::shared_ptr<client::ClientManager>& connection) {
  return disconnect_with_reason(name, client::DisconnectReason::UserInitiated, connection);
}

Result<bool, SdkError> SdkManager::disconnect_with_reason(
    const std::string& name, client::DisconnectReason reason,
    const std::shared_ptr<client::ClientManager>& expected) {
  const auto lock_of_name = device_lock(name);
  std::lock_guard name_lock(*lock_of_name);
  std::optional<std::string> serial;
  {
    std::shared_lock lock(devices_mutex_);
    auto found = devices_.find(name);
    if (found != devices_.end()) serial = found->second.serial_number();
  }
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
    record_device_close(*serial, close_kind_of(reason));
    if (reason == client::DisconnectReason::UserInitiated) {
      if (auto stop = device_layer_hooks().stop_hand2_diagnostics) stop(*serial);
    }
  }
  auto released = release(name, expected, serial);
  if (!released && outcome) return fail(released.error());
  return outcome;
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
    std::lock_guard lock(node_tokens_mutex_);
    auto found = node_tokens_.find(name);
    if (found != node_tokens_.end()) {
      found->second->stop.cancel();
      node_tokens_.erase(found);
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
  return disconnect_with_reason(name, reason, expected);
}

Result<void, SdkError> SdkManager::connect_by_name(const std::string& name) {
  std::optional<std::string> serial;
  {
    std::lock_guard lock(last_options_mutex_);
    auto found = last_connects_.find(name);
    if (found != last_connects_.end()) serial = found->second.first;
  }
  if (!serial) {
    if (auto registered = device(name)) serial = registered->serial_number();
  }
  if (!serial) return fail(SdkError::device_not_found());
  auto connected = connect(name, BySerialNumber{*serial}, SdkConnectOptions{});
  if (!connected) return fail(connected.error());
  return {};
}

void SdkManager::clean_up_disconnected(const std::string& name,
                                       const std::shared_ptr<client::ClientManager>& expected,
                                       client::DisconnectReason reason) {
  OVIX_LOG_INFO(kTarget, "[{}] Disconnect event ({}), cleaning up SDK state", name, reason);
  std::optional<std::string> serial;
  {
    std::shared_lock lock(devices_mutex_);
    auto found = devices_.find(name);
    if (found != devices_.end()) serial = found->second.serial_number();
  }
  if (serial) record_device_close(*serial, close_kind_of(reason));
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
  (void)release(name, expected, serial);
}

// ---------------------------------------------------------------------------------------------
// Users

namespace {

using Prepared = std::vector<std::pair<OvixDevice, toml::table>>;

// The first phase of a user switch: every connected device's parameter file of the user,
// loaded before anything changes.
Result<Prepared, SdkError> prepare_for_user(const std::vector<OvixDevice>& devices,
                                            const std::string& user_id) {
  Prepared prepared;
  for (const auto& device : devices) {
    auto table = read_param_table(user_id, device.serial_number());
    if (!table) return fail(table.error());
    prepared.emplace_back(device, std::move(*table));
  }
  return prepared;
}

void apply_prepared(Prepared& prepared, const std::string& user_id) {
  for (auto& [device, table] : prepared)
    device.param_store()->rebind_user(user_id, std::move(table));
}

}  // namespace

std::vector<OvixDevice> SdkManager::connected_devices() const {
  std::vector<OvixDevice> copies;
  std::shared_lock lock(devices_mutex_);
  for (const auto& [name, device] : devices_) {
    if (device.connection()->backend_is_connected()) copies.push_back(device);
  }
  return copies;
}

Result<UserInfo, SdkError> SdkManager::switch_user(const std::string& user) {
  std::lock_guard op(user_op_lock_);
  auto users = list_sdk_users();
  if (!users) return fail(users.error());
  std::optional<UserInfo> target;
  for (const auto& u : *users) {
    if (!target && u.display_name == user) target = u;
  }
  for (const auto& u : *users) {
    if (!target && u.user_id == user) target = u;
  }
  if (!target) return fail(SdkError::internal(fmt::format("SDK user '{}' not found", user)));
  auto prepared = prepare_for_user(connected_devices(), target->user_id);
  if (!prepared) return fail(prepared.error());
  auto switched = switch_sdk_user(target->user_id);
  if (!switched) return fail(switched.error());
  apply_prepared(*prepared, target->user_id);
  return *switched;
}

Result<void, SdkError> SdkManager::delete_user(const std::string& user_id) {
  std::lock_guard op(user_op_lock_);
  auto current = current_sdk_user();
  if (!current) return fail(current.error());
  std::optional<Prepared> prepared;
  if (current->user_id == user_id) {
    auto loaded = prepare_for_user(connected_devices(), "");
    if (!loaded) return fail(loaded.error());
    prepared = std::move(*loaded);
  }
  auto deleted = delete_sdk_user(user_id);
  if (!deleted) return fail(deleted.error());
  if (prepared) apply_prepared(*prepared, "");
  return {};
}

}  // namespace ovix::sdk
