#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/result.hpp"
#include "client/device/connection.hpp"
#include "client/discovery/discovery.hpp"
#include "client/error.hpp"
#include "client/manager/capability_table.hpp"
#include "client/transport/link.hpp"

namespace ovix::client {

class ClientManager;

/// An untyped subscription of one device resource. Releasing it queues the stream's
/// cancellation (the device stream ends when its last local holder lets go).
class RawStream {
 public:
  RawStream(std::shared_ptr<ClientManager> owner, std::string path, std::uint16_t stream_id,
            StreamReceiver receiver, CancelSender cancel);
  ~RawStream();
  /// The moved-from stream releases nothing.
  RawStream(RawStream&& other) noexcept
      : owner_(std::move(other.owner_)),
        path_(std::move(other.path_)),
        stream_id_(other.stream_id_),
        receiver_(std::move(other.receiver_)),
        cancel_(std::move(other.cancel_)) {
    other.cancel_.reset();
  }
  RawStream& operator=(RawStream&&) = delete;
  RawStream(const RawStream&) = delete;

  const std::string& path() const { return path_; }
  std::uint16_t stream_id() const { return stream_id_; }
  /// The messages of the stream (`kLagged` tells how many were lost to a slow reader).
  StreamReceiver& receiver() { return receiver_; }

 private:
  std::shared_ptr<ClientManager> owner_;
  std::string path_;
  std::uint16_t stream_id_;
  StreamReceiver receiver_;
  std::optional<CancelSender> cancel_;
};

/// A publishing stream of one device resource.
struct RawPublisher {
  std::shared_ptr<ClientManager> owner;
  std::string path;
  std::uint16_t stream_id = 0;
  /// Publishes one message (blocks the calling thread).
  Result<void, ClientError> publish(std::span<const std::uint8_t> message) const;
};

/// One device found by `ClientManager::scan`.
struct ScannedDevice {
  std::string serial_number;     ///< empty when unknown; outside input, never a path
  std::string firmware_version;  ///< "major.minor.patch"; empty when unknown
  std::string address;
  std::optional<std::string> usb_port;    ///< the address, for a USB device
  std::optional<std::string> ip_address;  ///< the address, for a UDP or Zenoh device
  std::optional<std::string> local_ip;
  std::uint8_t handedness = kHandUnknown;  ///< 0 left, 1 right, 2 unknown
  std::uint8_t device_type = kDeviceTypeUnknown;  ///< 0 unknown, 1 glove, 2 and 3 hands
  DeviceTransport transport = DeviceTransport::Udp;

  friend bool operator==(const ScannedDevice&, const ScannedDevice&) = default;
};

/// The scan record of a discovered device; an unknown hand side is read from the serial number.
ScannedDevice scanned_device_from_info(const DeviceInfo& info);

/// `direct` followed by each record of `zenoh` whose serial number (with '.' read as '_')
/// no direct record has.
std::vector<ScannedDevice> merge_scanned_devices(std::vector<ScannedDevice> direct,
                                                 std::vector<ScannedDevice> zenoh);

/// One connected device over the device protocol, with its resource table.
class ClientManager : public std::enable_shared_from_this<ClientManager> {
 public:
  ClientManager(std::unique_ptr<ProtocolConnection> connection, std::string alias,
                std::string serial_number, DeviceInfo device);

  const std::string& alias() const { return alias_; }
  const std::string& serial_number() const { return serial_number_; }
  const DeviceInfo& device_info() const { return device_; }
  const std::string& protocol_name() const { return protocol_; }

  /// A copy of the first entry with this path (one leading '/' ignored).
  std::optional<ResourceEntry> find_resource_info(std::string_view path) const;
  std::vector<ResourceEntry> list_resource_infos() const;
  /// The capability state under its read lock.
  std::pair<std::shared_lock<std::shared_mutex>, const CapabilityTable*> read_capability_state() const;

  bool backend_is_connected() const;
  Result<std::vector<std::uint8_t>, ClientError> get_resource_raw(std::string_view path) const;
  Result<void, ClientError> set_resource_raw(std::string_view path,
                                             std::span<const std::uint8_t> payload) const;
  /// A call: SET whose reply carries bytes back.
  Result<std::vector<std::uint8_t>, ClientError> call_resource_raw(
      std::string_view path, std::span<const std::uint8_t> payload) const;
  Result<RawStream, ClientError> subscribe_resource_raw(std::string_view path);
  Result<RawPublisher, ClientError> open_publisher_raw(std::string_view path);

  std::shared_ptr<Runtime> runtime_handle() const;
  std::uint64_t heartbeat_timeout_ms() const;
  std::uint16_t heartbeat_interval_ms() const;
  std::uint32_t session_timeout_count() const;
  void set_session_timeout_count(std::uint32_t count);
  /// Requests registered, retransmissions, time-outs.
  std::optional<std::array<std::uint64_t, 3>> link_counters() const;
  Result<TimeSyncResult, ClientError> sync_time() const;

  // Capabilities, stream rates, hardware information.
  Result<void, ClientError> negotiate_capabilities();
  Result<std::uint16_t, ClientError> set_stream_rate(std::string_view path, std::uint16_t hz);
  Result<std::optional<std::vector<RateCapability>>, ClientError> rate_capabilities();
  Result<std::optional<std::vector<RateCapability>>, ClientError> refresh_rate_capabilities();
  Result<std::vector<RateCapability>, ClientError> fetch_rate_capabilities();
  Result<HardwareInfo, ClientError> hardware_info();
  void prefetch_rate_capabilities();
  void prefetch_hardware_info();

  /// Every device that answers discovery (USB, UDP broadcast, Zenoh), then the devices of the
  /// client's own Zenoh scan that discovery did not list. Blocks the caller for up to the
  /// scans' time limits; `options` says where discovery looks.
  static std::vector<ScannedDevice> scan(const DiscoveryOptions& options = {});

  /// Stops the connection's tasks and returns the handles that close the session.
  std::optional<ConnectionHandles> prepare_close();
  ProtocolConnection* connection() { return connection_.get(); }

 private:
  ConnectionHandles handles() const;

  mutable std::shared_mutex connection_lock_;
  std::unique_ptr<ProtocolConnection> connection_;
  std::string alias_;
  std::string serial_number_;
  DeviceInfo device_;
  std::string protocol_ = "ovix-proto";
  mutable std::shared_mutex capability_lock_;
  CapabilityTable capabilities_;
  std::atomic<std::uint16_t> capability_counter_{1};
};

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

  Result<void, ClientError> register_device(const std::string& alias,
                                            const std::string& serial_number,
                                            std::shared_ptr<ClientManager> manager);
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
  Result<void, ClientError> close(std::shared_ptr<ClientManager> manager);

  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<ClientManager>> devices_;
  std::map<std::string, std::string> serial_numbers_;
  base::channel::BroadcastSender<DeviceEvent> events_;
};

/// The process-wide registry, created on first use.
DeviceRegistry& registry_global();

}  // namespace ovix::client
