#pragma once

// Test support: a simulated device on loopback connected through the SDK manager, under a
// home folder of its own, without device sharing (no bridge, no node token) and with the
// device layer's own hooks installed.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sdk/device/device_layer_hooks.hpp"
#include "sdk/device/hand2/diagnostics/comm_diag.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/faults/error_code_log.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/manager/sharing_hooks.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/sim/launch.hpp"

namespace ovix::sdk::testing {

/// The manager without device sharing and with the device layer's hooks, while it lives.
class DirectManager {
 public:
  DirectManager()
      : previous_sharing_((SdkManager::global(), set_manager_sharing_hooks(ManagerSharingHooks{}))),
        previous_device_(set_device_layer_hooks(device_layer_default_hooks())) {}
  ~DirectManager() {
    set_device_layer_hooks(std::move(previous_device_));
    set_manager_sharing_hooks(std::move(previous_sharing_));
  }
  DirectManager(const DirectManager&) = delete;
  DirectManager& operator=(const DirectManager&) = delete;

  Result<OvixDevice, SdkError> connect(const std::string& name, const std::string& address) {
    SdkConnectOptions options;
    options.auto_time_sync_interval_ms = std::nullopt;
    options.zenoh_sharing = false;
    return SdkManager::global().connect(name, ByAddress{address}, options);
  }

 private:
  ManagerSharingHooks previous_sharing_;
  DeviceLayerHooks previous_device_;
};

/// A simulated device of `kind` connected as "roads"; `error` tells why `device` is empty.
struct ConnectedSim {
  explicit ConnectedSim(const std::string& kind,
                        std::vector<std::string> extra = {"--device-layer"})
      : sim(test::start_sim(kind, extra)) {
    auto connected = manager.connect(name, sim.address);
    if (connected) {
      device.emplace(std::move(*connected));
    } else {
      error = connected.error().message();
    }
  }
  ~ConnectedSim() {
    if (!device) return;
    const std::string sn = device->serial_number();
    (void)SdkManager::global().disconnect(name);
    // The device's services and the error-code log's writes end before the home folder goes
    // (a write after it would make its folders again).
    stop_device_log(sn);
    stop_comm_diag_poll(sn);
    flush_error_code_log(std::chrono::seconds(2));
  }

  TestHome home;
  test::SimDevice sim;
  DirectManager manager;
  std::string name = "roads";
  std::optional<OvixDevice> device;
  std::string error;
};

}  // namespace ovix::sdk::testing
