#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/result.hpp"
#include "client/device/connect_options.hpp"
#include "client/error.hpp"
#include "client/manager/client_manager.hpp"

namespace ovix::client {

/// A device connect or disconnect.
struct DeviceEvent {
  enum class Kind : std::uint8_t { Connected = 0, Disconnected = 1 };
  Kind kind = Kind::Connected;
  /// Connected: the `DeviceTransport`; Disconnected: the `DisconnectReason`.
  std::uint8_t detail = 0;
  std::string alias;
  std::string serial_number;
};

/// The process's connected devices by alias.
class DeviceRegistry {
 public:
  DeviceRegistry();

  Result<std::shared_ptr<ClientManager>, ClientError> connect_by_address(
      const std::string& alias, const std::string& address,
      std::optional<ConnectOptions> options = std::nullopt);
  Result<std::shared_ptr<ClientManager>, ClientError> connect_discovered(
      const std::string& alias, const std::string& device_id, const DeviceInfo& device,
      std::optional<ConnectOptions> options = std::nullopt);

  /// Registers a manager built elsewhere (a native backend) under its own serial number;
  /// no event is sent.
  Result<void, ClientError> register_existing(const std::string& alias,
                                              std::shared_ptr<ClientManager> manager);
  /// Broadcasts `DeviceEvent::Connected` (under the read lock) for a device that a connect
  /// outside the registry (the Zenoh connect) registered.
  void announce_connected(const std::string& alias, const std::string& serial_number,
                          DeviceTransport transport);
  Result<void, ClientError> register_device(const std::string& alias,
                                            const std::string& serial_number,
                                            std::shared_ptr<ClientManager> manager);
  /// Closes the device of `alias`; while a connect of `alias` is still negotiating (the device
  /// granted a session, the alias is not registered yet), closes that session instead, so that
  /// the connect fails and the device is free at once.
  Result<void, ClientError> disconnect_device(const std::string& alias, std::uint8_t reason);
  Result<bool, ClientError> disconnect_if_current(const std::string& alias,
                                                  const std::shared_ptr<ClientManager>& manager,
                                                  std::uint8_t reason);
  Result<void, ClientError> remove_if_current(const std::string& alias,
                                              const std::shared_ptr<ClientManager>& manager);
  base::channel::BroadcastReceiver<DeviceEvent> subscribe_device_events() const;
  std::vector<std::string> list_aliases() const;
  std::shared_ptr<ClientManager> find(const std::string& alias) const;

 private:
  Result<std::shared_ptr<ClientManager>, ClientError> finish_connect(
      const std::string& alias, std::unique_ptr<ProtocolConnection> connection,
      std::string serial_number, DeviceInfo device, DeviceTransport transport);
  /// Under the write lock: removes the alias and prepares the close of its manager.
  struct Taken {
    std::shared_ptr<ClientManager> manager;
    std::string serial_number;
    std::optional<ConnectionHandles> handles;
  };
  std::optional<Taken> take_device(const std::string& alias);

  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<ClientManager>> devices_;
  std::map<std::string, std::string> serial_numbers_;
  /// The sessions of connects still negotiating, by alias (guarded by `lock_`).
  std::map<std::string, std::shared_ptr<const ConnectionHandles>> connecting_;
  base::channel::BroadcastSender<DeviceEvent> events_;
};

/// The process-wide registry, created on first use.
DeviceRegistry& registry_global();

}  // namespace ovix::client
