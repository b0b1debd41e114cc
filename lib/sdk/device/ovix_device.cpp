/*
 * Builds the handle on a connected device and answers questions about its identity. Creation
 * settles the device class, loads the parameter store for it, registers the device with the
 * subscription hub if there is one, and then starts the diagnostics poll. What it gathers goes
 * into one shared block that copies of the handle point to, so the accessors below just read from
 * it. The hub is reached through a replaceable provider, with a link to the process-wide hub as
 * the default.
 */
#include "sdk/device/ovix_device.hpp"

#include "base/log/log.hpp"
#include "client/manager/client_manager.hpp"
#include "client/transport/usb.hpp"
#include "sdk/device/device_catalog.hpp"
#include "sdk/device/hand2/diagnostics/comm_diag.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/subscription_hub/hub_client.hpp"
#include "sdk/subscription_hub/subscription_hub.hpp"

namespace ovix::sdk {
namespace {

// The provider, its lock and the global link are kept to the process's very end (never
// destroyed): a device's clean-up may still run on a thread of its own while the process exits,
// as the hub they lead to is kept.
std::mutex& provider_mutex() {
  static auto* mutex = new std::mutex;  // kept
  return *mutex;
}

DeviceHubProvider& provider_slot() {
  static auto* provider = new DeviceHubProvider;  // kept
  return *provider;
}

// The type the device reported: the connection's record, else what the device said in its
// discovery reply when the connection was made by address (whose record carries no type).
std::uint16_t reported_device_type(client::ClientManager& connection) {
  if (connection.device_type_code() != core::kDeviceClassDefault) {
    return connection.device_type_code();
  }
  // Both the protocol connection and its info may be absent; either way the default class code is
  // returned, which `choose_device_class` treats as no device information.
  if (client::ProtocolConnection* protocol = connection.connection()) {
    if (const auto& info = protocol->info()) return info->device_type;
  }
  return core::kDeviceClassDefault;
}

// Removes one slash at most: "/a/b" becomes "a/b", "//a" becomes "/a", and an empty path stays
// empty.
std::string without_leading_slash(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path.substr(1) : path;
}

// The process-wide hub as the handles' registration sees it.
class GlobalHubLink final : public DeviceHubLink {
 public:
  void register_device(const std::string& sn, std::uint8_t device_class,
                       std::shared_ptr<SdkParamStore> store) override {
    SubscriptionHub::global()->register_device(sn, device_class, std::move(store));
  }
  void set_device(const std::string& sn,
                  std::shared_ptr<client::ClientManager> connection) override {
    SubscriptionHub::global()->set_device(sn, hub_client_for(std::move(connection)));
  }
  void set_real_topics(const std::string& sn, std::set<std::string> topics) override {
    SubscriptionHub::global()->set_real_topics(sn, {topics.begin(), topics.end()});
  }
  void set_real_resources(const std::string& sn, std::set<std::string> resources) override {
    SubscriptionHub::global()->set_real_resources(sn, {resources.begin(), resources.end()});
  }
  void unregister_device(const std::string& sn) override {
    SubscriptionHub::global()->unregister_device(sn);
  }
  void hold_device(const std::string& sn) override { SubscriptionHub::global()->hold_device(sn); }
  void resume_device(const std::string& sn,
                     std::shared_ptr<client::ClientManager> connection) override {
    SubscriptionHub::global()->resume_device(sn, hub_client_for(std::move(connection)));
  }
  void drop_hold(const std::string& sn) override { SubscriptionHub::global()->drop_hold(sn); }
};

}  // namespace

// The block behind every copy of a handle. Constness does not pass through the `shared_ptr`, which
// is how const accessors can return mutable references to the observers, the lock and the hand
// state. The mutexes and atomics in it rule out copying, so it is built in place and then filled
// in by `create`.
struct OvixDevice::Shared {
  std::string serial_number;
  std::shared_ptr<client::ClientManager> connection;
  std::shared_ptr<SdkParamStore> store;
  std::uint8_t device_class = core::kDeviceClassDefault;
  bool creation_flag = false;
  ParamObservationRegistry observers{{"control_mode"}};
  TactileCalibrationSemaphore tactile_lock;
  HandOperationState hand;
};

DeviceClassChoice choose_device_class(std::uint16_t reported_type, bool native_transport) {
  // The default type is tested before the range. A type of 256, whose low byte is 0, therefore
  // ends as class 0 with the range warning, even on the native transport.
  if (reported_type == core::kDeviceClassDefault) {
    if (native_transport) return {core::kDeviceClassHand1, {}};
    return {core::kDeviceClassDefault,
            "Device info unavailable; using default device class. Virtual resources may not be "
            "available."};
  }
  // Keeping the low byte maps 258 (0x0102) to class 2, for example.
  if (reported_type > 0xFF) {
    return {static_cast<std::uint8_t>(reported_type & 0xFF),
            "Device type value exceeds supported range; virtual resource routing may be limited."};
  }
  return {static_cast<std::uint8_t>(reported_type), {}};
}

DeviceHubProvider set_device_hub_provider(DeviceHubProvider provider) {
  std::lock_guard lock(provider_mutex());
  // The old provider is moved out before the slot is overwritten and handed to the caller, who can
  // reinstall it later. It is thus not destroyed while the lock is held.
  DeviceHubProvider previous = std::move(provider_slot());
  provider_slot() = std::move(provider);
  return previous;
}

DeviceHubLink* ensure_subscription_hub_for_device() {
  // The provider is copied under the lock but called after its release. A provider that itself
  // calls `set_device_hub_provider` would otherwise deadlock, as the mutex is not recursive.
  DeviceHubProvider provider;
  {
    std::lock_guard lock(provider_mutex());
    provider = provider_slot();
  }
  // An installed provider has the last word: if it returns nullptr, there is no fall back to the
  // global link.
  if (provider) return provider();
  static auto* global = new GlobalHubLink;  // kept
  return global;
}

std::shared_ptr<SdkParamStore> load_device_param_store(const std::string& serial_number,
                                                       std::uint8_t device_class) {
  // Each fallback runs only when the step before it failed, and all three receive the same serial
  // number and class. The caller therefore gets a store for this device in every case and needs no
  // error path.
  auto loaded = SdkParamStore::load_for_device(serial_number, device_class);
  if (loaded) return std::move(*loaded);
  OVIX_LOG_WARN(kDeviceTarget,
                "Failed to load SdkParamStore for {}: {}, using empty store for current user",
                serial_number, loaded.error());
  auto empty = SdkParamStore::new_for_current_user(serial_number, device_class);
  if (empty) return std::move(*empty);
  OVIX_LOG_ERROR(kDeviceTarget,
                 "Failed to resolve current SDK user for {}: {}. Param persistence is disabled "
                 "until user switch succeeds.",
                 serial_number, empty.error());
  return SdkParamStore::in_memory(serial_number, device_class);
}

OvixDevice OvixDevice::create(std::shared_ptr<client::ClientManager> connection,
                              bool creation_flag) {
  auto shared = std::make_shared<Shared>();
  shared->serial_number = connection->serial_number();
  shared->creation_flag = creation_flag;
  // The class must be settled first, because both the store and the hub registration below depend
  // on it.
  const DeviceClassChoice choice =
      choose_device_class(reported_device_type(*connection), connection->is_native());
  if (!choice.warning.empty()) OVIX_LOG_WARN(kDeviceTarget, "{}", choice.warning);
  shared->device_class = choice.device_class;
  shared->store = load_device_param_store(shared->serial_number, shared->device_class);
  // The parameter is empty after this move, so everything below goes through `shared->connection`.
  shared->connection = std::move(connection);

  // The hub's virtual tables and handlers of every device class, before the first device
  // registers with it.
  ensure_device_catalog();
  // The hub is optional; without one the handle is still completed and returned.
  if (DeviceHubLink* hub = ensure_subscription_hub_for_device()) {
    std::set<std::string> topics;
    std::set<std::string> resources;
    for (const client::ResourceEntry& entry : shared->connection->list_resource_infos()) {
      std::string path = without_leading_slash(entry.path);
      // An entry with SUB access goes into both sets, so the topics are a subset of the resources.
      // The copy for `topics` has to come before the move into `resources`, which empties `path`.
      if ((entry.access & client::kAccessSub) != 0) topics.insert(path);
      resources.insert(std::move(path));
    }
    // The hub receives the same store and connection objects the handle keeps, not copies, while
    // the two path sets are given away. Registration comes first so that the later calls name a
    // serial number the hub has already been told about.
    hub->register_device(shared->serial_number, shared->device_class, shared->store);
    hub->set_device(shared->serial_number, shared->connection);
    hub->set_real_topics(shared->serial_number, std::move(topics));
    hub->set_real_resources(shared->serial_number, std::move(resources));
  } else {
    OVIX_LOG_DEBUG(kDeviceTarget,
                   "[{}] no subscription hub in this program; device not registered with it",
                   shared->connection->alias());
  }
  // Takes over the last local reference; `shared` is null from here on.
  OvixDevice device(std::move(shared));
  // The communication-diagnostics poll, which also starts the device-log loader.
  start_comm_diag_poll(device);
  return device;
}

const std::string& OvixDevice::device_name() const { return shared_->connection->alias(); }
// Returned by reference into the shared block, so it is valid only while some copy of the handle
// exists.
const std::string& OvixDevice::serial_number() const { return shared_->serial_number; }
const std::shared_ptr<client::ClientManager>& OvixDevice::connection() const {
  return shared_->connection;
}
std::uint8_t OvixDevice::device_type() const { return shared_->device_class; }
bool OvixDevice::creation_flag() const { return shared_->creation_flag; }

// Both texts are literals, so the view may outlive the handle. Any resolved side other than left
// or right gives none.
std::optional<std::string_view> OvixDevice::hand_side() const {
  const std::uint8_t side = client::resolve_handedness(
      shared_->connection->handedness(), shared_->device_class, shared_->serial_number);
  if (side == client::kHandLeft) return "left";
  if (side == client::kHandRight) return "right";
  return std::nullopt;
}

std::string OvixDevice::handedness_text() const { return std::string(hand_side().value_or("")); }

const std::shared_ptr<SdkParamStore>& OvixDevice::param_store() const { return shared_->store; }
ParamObservationRegistry& OvixDevice::param_observers() const { return shared_->observers; }
base::channel::BroadcastReceiver<ParamObservationEvent> OvixDevice::observe_parameter(
    std::string_view path) const {
  // The path is first reduced to its node, so watching "a.b" and watching "a" give receivers of
  // the same node. Only the receiver of the returned pair is passed on.
  return shared_->observers.observe_parameter(observed_node_of(path)).second;
}
TactileCalibrationSemaphore& OvixDevice::tactile_calibration_lock() const {
  return shared_->tactile_lock;
}
// Copies of a handle get the same object here, so a mutex locked through one copy also holds off
// the others.
HandOperationState& OvixDevice::hand_state() const { return shared_->hand; }

}  // namespace ovix::sdk
