// The SDK manager's own state: the hooks the sharing and device layers install, the one global
// manager, its registries of device handles and what queries read from them, the scan and its
// discovery cache, and the switch and removal of users over the connected devices. Connect,
// registration and release live in the other sdk_manager_*.cpp files.

#include "sdk/manager/sdk_manager.hpp"

#include <map>
#include <set>

#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/device_layer_hooks.hpp"
#include "sdk/manager/device_hooks.hpp"
#include "sdk/manager/sdk_manager_internal.hpp"
#include "sdk/manager/sharing_defaults.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/hub_task.hpp"
#include "sdk/telemetry/device_source/device_sources.hpp"

namespace ovix::sdk {
namespace {

using internal::kTarget;

std::string_view transport_label(const client::ScannedDevice& device) {
  if (device.transport == client::DeviceTransport::Zenoh &&
      !device.address.starts_with("zenoh://")) {
    return "Udp";
  }
  return client::debug_name(device.transport);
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
      hooks = sharing_layer_hooks(std::weak_ptr<sharing::SharingHost>(*created),
                                  record_device_close_telemetry);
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

std::optional<std::string> SdkManager::registered_serial(const std::string& name) const {
  std::shared_lock lock(devices_mutex_);
  auto found = devices_.find(name);
  if (found == devices_.end()) return std::nullopt;
  return found->second.serial_number();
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
