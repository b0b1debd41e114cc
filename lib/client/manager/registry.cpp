#include "client/manager/registry.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "client/log_targets.hpp"
#include "client/stop_deadline.hpp"
#include "client/zenoh/connect.hpp"

namespace ovix::client {

DeviceRegistry::DeviceRegistry() : events_(base::channel::make_broadcast<DeviceEvent>(64).first) {}

DeviceRegistry& registry_global() {
  static DeviceRegistry* registry = new DeviceRegistry();  // kept for the life of the process
  return *registry;
}

Result<std::shared_ptr<ClientManager>, ClientError> DeviceRegistry::connect_by_address(
    const std::string& alias, const std::string& address, std::optional<ConnectOptions> options) {
  auto connection = ProtocolConnection::connect_address(address, options);
  if (!connection) return fail(connection.error());
  std::string sn = (*connection)->info() && !(*connection)->info()->serial_number.empty()
                       ? (*connection)->info()->serial_number
                       : address;
  DeviceInfo device;
  device.address = address;
  device.serial_number = sn;
  device.transport = DeviceTransport::Udp;
  // What the device's DISCOVER reply told (type, firmware, hand side) stays with the record:
  // without it a hand connected by address reads as a device of unknown type.
  if (const auto& info = (*connection)->info()) {
    if (!info->firmware_version.empty()) device.firmware_version = info->firmware_version;
    if (info->device_type <= 0xFF)
      device.device_type = static_cast<std::uint8_t>(info->device_type);
    device.handedness = info->handedness;
  }
  return finish_connect(alias, std::move(*connection), sn, device, DeviceTransport::Udp);
}

Result<std::shared_ptr<ClientManager>, ClientError> DeviceRegistry::connect_discovered(
    const std::string& alias, const std::string& device_id, const DeviceInfo& device,
    std::optional<ConnectOptions> options) {
  if (device.transport == DeviceTransport::Zenoh) {
    // A device that another process shares, or one that speaks Zenoh at its address.
    zenoh::ZenohConnectRequest request;
    request.alias = alias;
    request.device_id = device_id;
    request.endpoint = device.address;
    return zenoh::connect_zenoh_endpoint(*this, request);
  }
  auto connection = ProtocolConnection::connect_device(device, options);
  if (!connection) return fail(connection.error());
  std::string sn = (*connection)->info() && !(*connection)->info()->serial_number.empty()
                       ? (*connection)->info()->serial_number
                       : device_id;
  return finish_connect(alias, std::move(*connection), sn, device, device.transport);
}

Result<std::shared_ptr<ClientManager>, ClientError> DeviceRegistry::finish_connect(
    const std::string& alias, std::unique_ptr<ProtocolConnection> connection,
    std::string serial_number, DeviceInfo device, DeviceTransport transport) {
  base::channel::BroadcastSender<DeviceEvent> events = [&] {
    std::shared_lock guard(lock_);
    return events_;
  }();
  connection->set_disconnect_notifier(
      [alias, serial_number, events](DisconnectReason reason) mutable {
        (void)events.send(DeviceEvent{DeviceEvent::Kind::Disconnected,
                                      static_cast<std::uint8_t>(reason), alias, serial_number});
      });
  // While the capabilities are negotiated, a disconnect of the alias reaches this session.
  auto session = std::make_shared<const ConnectionHandles>(connection->clone_connection_handles());
  {
    std::unique_lock guard(lock_);
    connecting_.insert_or_assign(alias, session);
  }
  auto negotiated = [&] {
    std::unique_lock guard(lock_);
    if (auto it = connecting_.find(alias); it != connecting_.end() && it->second == session) {
      connecting_.erase(it);
    }
  };
  auto manager =
      std::make_shared<ClientManager>(std::move(connection), alias, serial_number, device);
  auto release = [&](ClientError e) -> Result<std::shared_ptr<ClientManager>, ClientError> {
    negotiated();
    // The device granted a session: tell it that it is over before letting go.
    (void)manager->close_backend(manager->prepare_close());
    return fail(std::move(e));
  };
  // A process that began to stop before the session could be reached by a disconnect of the
  // alias closes it here instead of reading its capabilities.
  if (stop_begun()) return release(ClientError::connection_timeout());
  if (auto ok = manager->negotiate_capabilities(); !ok) return release(ok.error());
  auto registered = register_device(alias, serial_number, manager);
  negotiated();  // after the registration, so that a disconnect always finds one of the two
  if (!registered) return release(registered.error());
  (void)events.send(DeviceEvent{DeviceEvent::Kind::Connected, static_cast<std::uint8_t>(transport),
                                alias, serial_number});
  return manager;
}

void DeviceRegistry::announce_connected(const std::string& alias, const std::string& serial_number,
                                        DeviceTransport transport) {
  std::shared_lock guard(lock_);
  (void)events_.send(DeviceEvent{DeviceEvent::Kind::Connected, static_cast<std::uint8_t>(transport),
                                 alias, serial_number});
}

Result<void, ClientError> DeviceRegistry::register_existing(
    const std::string& alias, std::shared_ptr<ClientManager> manager) {
  const std::string serial_number = manager->serial_number();
  return register_device(alias, serial_number, std::move(manager));
}

Result<void, ClientError> DeviceRegistry::register_device(const std::string& alias,
                                                          const std::string& serial_number,
                                                          std::shared_ptr<ClientManager> manager) {
  std::unique_lock guard(lock_);
  if (auto it = devices_.find(alias); it != devices_.end()) {
    if (it->second->backend_is_connected()) {
      return fail(ClientError::protocol(
          fmt::format("Alias '{}' already in use by a connected device", alias)));
    }
    OVIX_LOG_INFO(log_targets::kManager,
                  "Replacing disconnected device '{}' (old sn: {}) with new connection (sn: {})",
                  alias, it->second->serial_number(), serial_number);
    it->second = std::move(manager);
  } else {
    devices_.emplace(alias, std::move(manager));
  }
  serial_numbers_[alias] = serial_number;
  return {};
}

std::optional<DeviceRegistry::Taken> DeviceRegistry::take_device(const std::string& alias) {
  // Called under the write lock. The connection's tasks stop here, inside the lock, so that a
  // heartbeat ending meanwhile cannot report a second Disconnected for this device.
  auto it = devices_.find(alias);
  if (it == devices_.end()) return std::nullopt;
  Taken taken{std::move(it->second), {}, {}};
  devices_.erase(it);
  if (auto sn = serial_numbers_.find(alias); sn != serial_numbers_.end()) {
    taken.serial_number = std::move(sn->second);
    serial_numbers_.erase(sn);
  }
  taken.handles = taken.manager->prepare_close();
  return taken;
}

Result<void, ClientError> DeviceRegistry::disconnect_device(const std::string& alias,
                                                            std::uint8_t reason) {
  std::optional<Taken> taken;
  std::shared_ptr<const ConnectionHandles> connecting;
  {
    std::unique_lock guard(lock_);
    taken = take_device(alias);
    if (!taken) {
      if (auto it = connecting_.find(alias); it != connecting_.end()) connecting = it->second;
    } else {
      (void)events_.send(
          DeviceEvent{DeviceEvent::Kind::Disconnected, reason, alias, taken->serial_number});
    }
  }
  // A connect still negotiating: its session ends here, and the connect fails.
  if (!taken) return connecting ? connecting->disconnect() : Result<void, ClientError>{};
  // The close itself (stream cancels, DISCONNECT) runs outside the lock.
  return taken->manager->close_backend(std::move(taken->handles));
}

Result<bool, ClientError> DeviceRegistry::disconnect_if_current(
    const std::string& alias, const std::shared_ptr<ClientManager>& manager, std::uint8_t reason) {
  std::optional<Taken> taken;
  {
    std::unique_lock guard(lock_);
    auto it = devices_.find(alias);
    if (it == devices_.end() || it->second != manager) return false;
    taken = take_device(alias);
    (void)events_.send(
        DeviceEvent{DeviceEvent::Kind::Disconnected, reason, alias, taken->serial_number});
  }
  if (auto ok = taken->manager->close_backend(std::move(taken->handles)); !ok) {
    return fail(ok.error());
  }
  return true;
}

Result<void, ClientError> DeviceRegistry::remove_if_current(
    const std::string& alias, const std::shared_ptr<ClientManager>& manager) {
  std::optional<Taken> taken;
  {
    std::unique_lock guard(lock_);
    auto it = devices_.find(alias);
    if (it == devices_.end() || it->second != manager) return {};
    taken = take_device(alias);
  }
  return taken->manager->close_backend(std::move(taken->handles));
}

base::channel::BroadcastReceiver<DeviceEvent> DeviceRegistry::subscribe_device_events() const {
  std::shared_lock guard(lock_);
  return events_.subscribe();
}

std::vector<std::string> DeviceRegistry::list_aliases() const {
  std::shared_lock guard(lock_);
  std::vector<std::string> out;
  for (const auto& [alias, m] : devices_) out.push_back(alias);
  return out;
}

std::shared_ptr<ClientManager> DeviceRegistry::find(const std::string& alias) const {
  std::shared_lock guard(lock_);
  auto it = devices_.find(alias);
  return it == devices_.end() ? nullptr : it->second;
}

}  // namespace ovix::client
