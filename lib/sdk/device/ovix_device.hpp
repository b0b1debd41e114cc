#pragma once

// The SDK's handle on one connected device. Copies share every part (the connection, the
// parameter store, the observers and the hand state); the identity of the connection handle
// tells one connection from a newer one registered under the same name.
//
// Creation and identity are in ovix_device.cpp, the path operations (GET, SET, ACTION,
// streams) and the listings in ovix_device_roads.cpp, the typed GET, SET and subscribe in
// ovix_device_typed.cpp (compiled once for every message type).

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/result.hpp"
#include "client/device/time_sync.hpp"
#include "client/manager/capability_table.hpp"
#include "client/manager/raw_stream.hpp"
#include "core/device_class.hpp"
#include "sdk/calibration/tactile/tactile_guard.hpp"
#include "sdk/device/param_observation.hpp"
#include "sdk/error.hpp"

namespace ovix::client {
class ClientManager;
}

namespace ovix::sdk {

class SdkParamStore;
template <class T>
class Subscription;

/// The class of a device and the warning its derivation logs (empty for none).
struct DeviceClassChoice {
  std::uint8_t device_class = core::kDeviceClassDefault;
  std::string_view warning;
};

/// The class from the type a device reported (0: no device information): class 3 on the
/// native transport, else class 0 with a warning; a type above 255 keeps its low byte, with a
/// warning.
DeviceClassChoice choose_device_class(std::uint16_t reported_type, bool native_transport);

/// What creating a device handle asks of the process-wide subscription hub, called in this
/// order: `register_device`, `set_device`, `set_real_topics`, `set_real_resources`. The
/// manager's release calls `unregister_device` with the same serial number.
class DeviceHubLink {
 public:
  virtual ~DeviceHubLink() = default;
  virtual void register_device(const std::string& serial_number, std::uint8_t device_class,
                               std::shared_ptr<SdkParamStore> store) = 0;
  virtual void set_device(const std::string& serial_number,
                          std::shared_ptr<client::ClientManager> connection) = 0;
  virtual void set_real_topics(const std::string& serial_number, std::set<std::string> topics) = 0;
  virtual void set_real_resources(const std::string& serial_number,
                                  std::set<std::string> resources) = 0;
  virtual void unregister_device(const std::string& serial_number) = 0;
  /// The device's link is about to be replaced (this process takes it over): its subscriptions
  /// outlive the unregistration and the end of its device streams until `resume_device` opens
  /// them again on `connection`, or `drop_hold` ends them.
  virtual void hold_device(const std::string& /*serial_number*/) {}
  virtual void resume_device(const std::string& /*serial_number*/,
                             std::shared_ptr<client::ClientManager> /*connection*/) {}
  virtual void drop_hold(const std::string& /*serial_number*/) {}
};

/// Where `ensure_subscription_hub_for_device` finds the hub: the hub installs a provider that
/// creates it on first use and returns it. Returns the provider it replaced.
using DeviceHubProvider = std::function<DeviceHubLink*()>;
DeviceHubProvider set_device_hub_provider(DeviceHubProvider provider);
/// The process-wide hub, created on first use; nullptr when no hub is linked in.
DeviceHubLink* ensure_subscription_hub_for_device();

/// State the second-generation hand's operations keep on the handle.
struct HandOperationState {
  std::mutex last_motor_disable_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_motor_disable;
  std::atomic<std::uint8_t> control_mode{255};
  std::atomic<bool> mode_flag{false};
  std::mutex control_mode_lock;
  std::mutex operation_lock;
  std::atomic<float> hand_cell_c{std::nanf("")};
  std::mutex mit_gains_mutex;
  bool mit_gains_pending = false;
  std::mutex readback_mutex;
  std::optional<std::uint8_t> control_mode_readback;
};

/// One line of a resource listing: a device resource (`real`) or a virtual resource the
/// subscription hub offers for the device.
struct DeviceResourceEntry {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  bool real = true;
  friend bool operator==(const DeviceResourceEntry&, const DeviceResourceEntry&) = default;
};

/// One line of a topic listing.
struct DeviceTopicEntry {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_sub = false;
  bool can_pub = false;
  bool is_global = false;
  bool real = true;
  friend bool operator==(const DeviceTopicEntry&, const DeviceTopicEntry&) = default;
};

/// Where a path stands in the listings (`OvixDevice::hidden_path_status`).
struct HiddenPathStatus {
  enum class Kind : std::uint8_t { Visible, Hidden, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<DeviceResourceEntry> entry;  ///< the visible entry
};

class OvixDevice {
 public:
  /// Creates a handle for `connection`: the class, the current user's parameter store (an
  /// empty store, then an in-memory one, when that fails) and the registration with the hub.
  /// Never fails. `creation_flag` is the manager's sharing flag, kept unchanged.
  static OvixDevice create(std::shared_ptr<client::ClientManager> connection, bool creation_flag);
  /// `create` with the flag set.
  static OvixDevice from_connection(std::shared_ptr<client::ClientManager> connection) {
    return create(std::move(connection), true);
  }

  /// The name the device was connected under (the connection's alias).
  const std::string& device_name() const;
  const std::string& serial_number() const;
  const std::shared_ptr<client::ClientManager>& connection() const;
  /// 1 glove, 2 second-generation hand, 3 first-generation hand, 0 default (see
  /// `choose_device_class`), 254 the example class.
  std::uint8_t device_type() const;
  bool creation_flag() const;
  /// "left", "right", or none: the reported side, else the serial number's.
  std::optional<std::string_view> hand_side() const;
  /// `hand_side` for the telemetry context: "" when unknown.
  std::string handedness_text() const;
  /// The store of the current SDK user (its contents move with a user switch).
  const std::shared_ptr<SdkParamStore>& param_store() const;
  ParamObservationRegistry& param_observers() const;
  /// A receiver of the write events of the parameter node (the part before the first '.' or
  /// '/'), from now on.
  base::channel::BroadcastReceiver<ParamObservationEvent> observe_parameter(
      std::string_view path) const;
  TactileCalibrationSemaphore& tactile_calibration_lock() const;
  HandOperationState& hand_state() const;

  /// Resets the device-log state for a later reconnection, then disconnects the device's name
  /// through the SDK manager.
  Result<void, SdkError> disconnect() const;

  /// The model text the connection reports, else "ovix-proto".
  std::string model_name() const;
  Result<client::HardwareInfo, SdkError> hardware_version() const;
  Result<client::TimeSyncResult, SdkError> sync_time() const;

  // --- resource tables (no request to the device) -----------------------------------------

  /// The device's resource of wire path `wire_path` (one leading '/' ignored).
  std::optional<client::ResourceEntry> find_resource(std::string_view wire_path) const;
  /// `PathNotFound` with the dotted path when its wire form is no device resource.
  Result<void, SdkError> require_device_resource(std::string_view dotted) const;
  /// Whether the device's class defines a virtual resource `name`.
  bool is_virtual_resource(std::string_view name) const;
  /// The schema id of the device class's virtual resource `name`, whether or not the device
  /// offers what it is computed from; none for a name that is not one.
  std::optional<std::uint16_t> virtual_resource_schema_id(std::string_view name) const;
  /// Why virtual topic `name` publishes nothing, in the words its handler (or the handler of
  /// one of its inputs) logged; none when nothing on the way refuses.
  std::optional<std::string> handler_refusal(std::string_view name) const;
  /// The device's resources without internal ones, then the available virtual resources
  /// without hidden ones.
  std::vector<DeviceResourceEntry> resource_list() const;
  /// Every device resource, then every available virtual resource.
  std::vector<DeviceResourceEntry> resource_names() const;
  /// The device's resources without internal ones, then every available virtual resource.
  std::vector<DeviceResourceEntry> resource_list_with_hidden_virtual() const;
  /// The device's topics (SUB or PUB, without internal ones), then the available virtual
  /// topics without hidden ones.
  std::vector<DeviceTopicEntry> topic_list() const;
  /// Every device topic, then every available virtual topic.
  std::vector<DeviceTopicEntry> topic_list_all() const;
  /// `path` (one leading '/' removed, '.' as '/') among the visible resources, among the
  /// hidden ones only, or nowhere.
  HiddenPathStatus hidden_path_status(std::string_view path) const;

  // --- path operations (synchronous) ------------------------------------------------------

  /// GET of a device parameter by dotted path (never the parameter store).
  Result<std::vector<std::uint8_t>, SdkError> get_raw(std::string_view dotted) const;
  /// GET by wire path without the path rules, the deprecation notice or log lines.
  Result<std::vector<std::uint8_t>, SdkError> get_raw_unchecked(std::string_view wire_path) const;
  /// SET of a device parameter by dotted path (never the parameter store).
  Result<void, SdkError> set_raw(std::string_view dotted,
                                 std::span<const std::uint8_t> payload) const;
  /// `set_raw` with the SET log lines of the typed SET.
  Result<void, SdkError> set_raw_logged(std::string_view dotted,
                                        std::span<const std::uint8_t> payload) const;
  /// The ACTION of topic path `topic`.
  Result<void, SdkError> execute(std::string_view topic) const;
  /// The device's raw stream of `topic`.
  Result<client::RawStream, SdkError> subscribe_raw(std::string_view topic) const;
  /// Whether a subscription of `name` goes through the hub's virtual pipeline: a virtual
  /// resource of the class that no real SUB resource of the same schema id shadows.
  bool prefers_virtual_topic(std::string_view name) const;

  /// Typed GET of a parameter: the device's resource when it has one, else the SDK-side
  /// parameter store.
  template <class T>
  Result<T, SdkError> get(std::string_view dotted) const;
  /// Typed SET: to the device's resource when it has one (observed, with the gear-change
  /// re-apply), else to the parameter store, saved for the current user in the same call.
  template <class T>
  Result<void, SdkError> set(std::string_view dotted, const T& value) const;
  /// Typed subscription through the subscription hub, real or virtual
  /// (`prefers_virtual_topic`). Include sdk/subscription_hub/subscription.hpp to use it.
  template <class T>
  Result<Subscription<T>, SdkError> subscribe(std::string_view topic) const;

  /// After a successful SET of a native-rate parameter: waits (2 ms polls, up to 60 ms) for
  /// the device to report the new gear, then applies the stream rate the hub holds again.
  void reapply_stream_rate_after_gear_change(std::string_view wire_path) const;

  /// The same connection (pointer identity).
  bool same_connection(const std::shared_ptr<client::ClientManager>& other) const {
    return connection() == other;
  }

  struct Shared;

 private:
  explicit OvixDevice(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

/// The store of (serial number, class) for the current user, with the creation fallbacks and
/// their log lines: the user's file (`SdkParamStore::load_for_device`: one that fails to parse
/// gives an empty store that moves it aside before its first save), else an empty store of
/// the current user, else an unbound in-memory store.
std::shared_ptr<SdkParamStore> load_device_param_store(const std::string& serial_number,
                                                       std::uint8_t device_class);

}  // namespace ovix::sdk
