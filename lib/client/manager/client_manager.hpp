#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "client/device/connection.hpp"
#include "client/discovery/discovery.hpp"
#include "client/error.hpp"
#include "client/join.hpp"
#include "client/manager/capability_table.hpp"
#include "client/manager/native_backend.hpp"
#include "client/manager/raw_stream.hpp"
#include "client/manager/scan.hpp"
#include "client/transport/link.hpp"

namespace ovix::client {

namespace testing {
struct CapabilityEditor;
}
template <class T>
class TypedStream;
class StreamHandle;
template <class T>
class Publisher;

/// One connected device with its resource table, over the device protocol or a native
/// driver backend. Firmware text, device type and hand side come from the device record
/// ("" , 0 unknown and 2 unknown when it has none).
class ClientManager : public std::enable_shared_from_this<ClientManager> {
 public:
  ClientManager(std::unique_ptr<ProtocolConnection> connection, std::string alias,
                std::string serial_number, DeviceInfo device);
  /// A manager over a native backend; its resource table is the backend's.
  static std::shared_ptr<ClientManager> new_native(std::string alias, std::string serial_number,
                                                   DeviceInfo device,
                                                   std::shared_ptr<NativeBackend> backend);
  /// A manager over the session backend (a device reached through Zenoh): the operations
  /// table reaches it, `default_port` says whether its connect named Zenoh's port 7447.
  static std::shared_ptr<ClientManager> new_zenoh(std::string alias, std::string serial_number,
                                                  DeviceInfo device,
                                                  std::shared_ptr<NativeBackend> backend,
                                                  bool default_port);

  const std::string& alias() const { return alias_; }
  const std::string& serial_number() const { return serial_number_; }
  const DeviceInfo& device_info() const { return device_; }
  const std::string& protocol_name() const { return protocol_; }
  const std::string& firmware_version() const { return firmware_version_; }
  /// 1 glove, 2 second-generation hand, 3 first-generation hand, 0 unknown.
  std::uint16_t device_type_code() const { return device_type_; }
  /// 0 left, 1 right, 2 unknown.
  std::uint8_t handedness() const { return handedness_; }
  /// True when a Zenoh connect was given an endpoint at Zenoh's default port.
  bool uses_default_port() const { return default_port_; }
  bool is_native() const { return native_ != nullptr && !zenoh_; }
  /// True for a device reached through a session (another process's share, or a device that
  /// speaks Zenoh itself).
  bool is_zenoh_backend() const { return zenoh_; }

  /// A copy of the first entry with this path (one leading '/' ignored).
  std::optional<ResourceEntry> find_resource_info(std::string_view path) const;
  std::vector<ResourceEntry> list_resource_infos() const;
  /// The capability state under its read lock.
  std::pair<std::shared_lock<std::shared_mutex>, const CapabilityTable*> read_capability_state()
      const;

  bool backend_is_connected() const;
  /// The link was lost: the session ended on its own (a heartbeat time-out, a session the device
  /// refused, a failed link), not by this manager's close (`prepare_close` on). A backend
  /// without a session of its own: closed while nobody was closing it.
  bool backend_link_lost() const;
  Result<std::vector<std::uint8_t>, ClientError> get_resource_raw(std::string_view path) const;
  Result<void, ClientError> set_resource_raw(std::string_view path,
                                             std::span<const std::uint8_t> payload) const;
  /// A call: SET whose reply carries bytes back.
  Result<std::vector<std::uint8_t>, ClientError> call_resource_raw(
      std::string_view path, std::span<const std::uint8_t> payload) const;
  Result<RawStream, ClientError> subscribe_resource_raw(std::string_view path);
  Result<RawPublisher, ClientError> open_publisher_raw(std::string_view path);

  // Typed access (client/typed/, one routine per value type, compiled once for the type
  // table). The resource must declare schema id 0 or T's; `Vec<u8>` also takes any raw
  // little-endian resource (not as a publisher). Values travel in the resource's encoding.

  /// Reads the resource as a T.
  template <class T>
  Result<T, ClientError> get(std::string_view path) const;
  /// Writes `value` to the resource.
  template <class T>
  Result<void, ClientError> set(std::string_view path, T value) const;
  /// Writes `value` and returns the bytes the device's reply carries (control modes only).
  template <class T>
  Result<std::vector<std::uint8_t>, ClientError> set_with_reply(std::string_view path,
                                                                T value) const;
  /// Opens (or joins) the resource's stream.
  template <class T>
  Result<TypedStream<T>, ClientError> subscribe(std::string_view path) const;
  /// Opens a publish stream on the resource (joint command frames only).
  template <class T>
  Result<Publisher<T>, ClientError> publisher(std::string_view path) const;
  /// Writes the compact form of `value` (at most 2048 bytes) without blocking a thread and
  /// without a schema check; with `until`, gives up (`OperationTimeout`) at that time when it
  /// comes before the request time-out. The value is encoded, and the request numbered, at
  /// the call: neither the value nor this manager need outlive it; it is sent when awaited.
  template <class T>
  asio::awaitable<Result<void, ClientError>> set_async(
      std::string path, const T& value,
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) const;
  /// Starts a device task. Over the device protocol: on the calling thread's runtime when it
  /// is inside one, else on the connection's own. Over a session or native backend: on the
  /// backend's own runtime (`runtime_handle`), whoever calls.
  JoinHandle spawn(asio::awaitable<void> task) const;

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

  /// Stops the connection's tasks and returns the handles that close the session (none for
  /// a native backend or a connection already closed).
  std::optional<ConnectionHandles> prepare_close();
  /// Closes the backend: `disconnect` on `handles` for the device protocol (nothing when
  /// absent), the close operation for a native backend.
  Result<void, ClientError> close_backend(std::optional<ConnectionHandles> handles);
  /// Asks the next close to leave the connection's open streams fed, where the backend can
  /// (a device reached through the process's session, whose next link feeds from the same
  /// keys); nothing for any other connection.
  void keep_streams_through_close() const;
  ProtocolConnection* connection() { return connection_.get(); }
  /// For a process that ends at once, without closing its session: over the device protocol,
  /// with a session established, its DISCONNECT in copies, none answered
  /// (`ConnectionHandles::async_send_disconnect_copies`), waited for `limit` at most. Nothing
  /// for a native or session backend (the session is not this process's to end). False when
  /// the copies were not all sent within `limit`.
  bool send_disconnect_copies(std::chrono::milliseconds limit) const;

 private:
  friend struct testing::CapabilityEditor;  // tests set what the device protocol cannot tell
  ClientManager(std::shared_ptr<NativeBackend> native, std::string alias, std::string serial_number,
                DeviceInfo device);
  ConnectionHandles handles() const;
  /// What a request to the first entry with this path needs (no copy of its path text).
  struct ResourceAddress {
    std::uint16_t node_id = 0;
    std::uint16_t resource_id = 0;
    std::uint16_t schema_id = 0;
    PayloadEncoding encoding = PayloadEncoding::Postcard;
  };
  std::optional<ResourceAddress> find_resource_address(std::string_view path) const;
  /// The failure of a request whose operation the backend table lacks (`name`: "get", "time
  /// sync", ...): `Unsupported`, "<Zenoh|native> backend has no <name> operation".
  ClientError missing_operation(std::string_view name) const;
  // What the typed routines share, whatever their value type (client/typed/requests.cpp): the
  // lookup, the schema check and the request, over bytes. `schema_id` is T's, `any_raw` its
  // raw-resource exception.
  /// The reply's value bytes, held by `room` or, from a native backend, by `held`; `format`
  /// becomes the resource's payload encoding.
  Result<std::span<const std::uint8_t>, ClientError> get_typed_payload(
      std::string_view path, std::uint16_t schema_id, bool any_raw, ReplyRoom& room,
      std::vector<std::uint8_t>& held, std::uint8_t& format) const;
  /// Encodes the value by the resource's encoding (`encode(value, format)`) and writes it.
  using TypedEncode = Result<std::vector<std::uint8_t>, ClientError> (*)(const void* value,
                                                                         std::uint8_t format);
  Result<void, ClientError> set_typed_payload(std::string_view path, std::uint16_t schema_id,
                                              bool any_raw, TypedEncode encode,
                                              const void* value) const;
  Result<StreamHandle, ClientError> subscribe_typed_payload(std::string_view path,
                                                            std::uint16_t schema_id,
                                                            bool any_raw) const;
  /// `set_async`'s request once the value is in its compact form `body` (none when it did not
  /// fit); `body` need not outlive the call.
  asio::awaitable<Result<void, ClientError>> set_async_compact(
      std::string path, std::optional<std::span<const std::uint8_t>> body,
      std::optional<std::chrono::steady_clock::time_point> until) const;

  mutable std::shared_mutex connection_lock_;
  std::unique_ptr<ProtocolConnection> connection_;
  std::string alias_;
  std::string serial_number_;
  DeviceInfo device_;
  std::shared_ptr<NativeBackend> native_;
  std::string protocol_ = "ovix-proto";
  std::string firmware_version_;
  std::uint16_t device_type_ = core::kDeviceClassDefault;
  std::uint8_t handedness_ = kHandUnknown;
  bool default_port_ = false;
  bool zenoh_ = false;  ///< `native_` is the session backend's table
  mutable std::shared_mutex capability_lock_;
  CapabilityTable capabilities_;
  std::atomic<std::uint16_t> capability_counter_{1};
  std::atomic<bool> closing_{false};  ///< `prepare_close` was called
};

}  // namespace ovix::client
