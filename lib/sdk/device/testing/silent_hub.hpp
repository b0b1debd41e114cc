#pragma once

// Test support: a subscription hub that accepts every device registration and keeps nothing,
// and a second-generation hand's connection over a fake native backend, for tests of a device
// handle without a device.

#include <memory>
#include <set>
#include <string>

#include "client/manager/client_manager.hpp"
#include "core/device_class.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::sdk::testing {

struct SilentHub : DeviceHubLink {
  void register_device(const std::string&, std::uint8_t, std::shared_ptr<SdkParamStore>) override {}
  void set_device(const std::string&, std::shared_ptr<client::ClientManager>) override {}
  void set_real_topics(const std::string&, std::set<std::string>) override {}
  void set_real_resources(const std::string&, std::set<std::string>) override {}
  void unregister_device(const std::string&) override {}
};

/// A `SilentHub` serving as the process's hub while it lives.
class SilentHubScope {
 public:
  SilentHubScope() : previous_(set_device_hub_provider([this] { return &hub_; })) {}
  ~SilentHubScope() { set_device_hub_provider(std::move(previous_)); }
  SilentHubScope(const SilentHubScope&) = delete;
  SilentHubScope& operator=(const SilentHubScope&) = delete;

 private:
  SilentHub hub_;
  DeviceHubProvider previous_;
};

/// A second-generation hand named `name` over `backend`, on the native transport; the backend
/// answers open with no resources unless the caller set its own functions.
inline std::shared_ptr<client::ClientManager> native_hand2_connection(
    const std::string& name, const std::string& serial,
    std::shared_ptr<client::NativeBackend> backend = std::make_shared<client::NativeBackend>()) {
  if (!backend->is_open) backend->is_open = [] { return true; };
  if (!backend->capability_table) {
    backend->capability_table = [] { return client::build_capability_table({}, {}); };
  }
  client::DeviceInfo info;
  info.address = "native";
  info.serial_number = serial;
  info.transport = client::DeviceTransport::Native;
  info.device_type = core::kDeviceClassHand2;
  return client::ClientManager::new_native(name, serial, info, std::move(backend));
}

}  // namespace ovix::sdk::testing
