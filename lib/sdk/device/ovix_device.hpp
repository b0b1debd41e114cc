#pragma once

// The SDK's handle on one connected device. Copies share every part (the connection, the
// parameter store, the observers and the hand state); the identity of the connection handle
// tells one connection from a newer one registered under the same name.
//
// This file holds the handle's creation and identity. The path operations (GET, SET, ACTION,
// streams) and the resource listings are built on these accessors in the files beside it.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/channel/broadcast.hpp"
#include "core/device_class.hpp"
#include "sdk/services/param_observation.hpp"
#include "sdk/services/tactile_guard.hpp"

namespace ovix::client {
class ClientManager;
}

namespace ovix::sdk {

class SdkParamStore;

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
  base::channel::BroadcastReceiver<ParamObservationEvent> observe_parameter(std::string_view path) const;
  TactileCalibrationSemaphore& tactile_calibration_lock() const;
  HandOperationState& hand_state() const;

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
/// their log lines: the user's file, else an empty store of the current user, else an unbound
/// in-memory store.
std::shared_ptr<SdkParamStore> load_device_param_store(const std::string& serial_number,
                                                       std::uint8_t device_class);

}  // namespace ovix::sdk
