/*
 * Fills the manager's hook table with lambdas that forward to the glove, hand, diagnostics and
 * device-log functions, and installs that table at most once per process. The hooks that start or
 * read something receive the device, while the stop hooks receive only a serial number, so a
 * clean-up needs no device handle.
 */
#include "sdk/device/device_layer_hooks.hpp"

#include <mutex>

#include "sdk/device/hand2/diagnostics/comm_diag.hpp"
#include "sdk/device/hand2/diagnostics/diagnostics_pipeline.hpp"
#include "sdk/device/hand2/hand2_device.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/device_log/device_log_loader.hpp"
#include "sdk/faults/error_code_monitor.hpp"

namespace ovix::sdk {

DeviceLayerHooks device_layer_default_hooks() {
  DeviceLayerHooks hooks;
  hooks.start_glove_error_code_log = [](const std::string& name, const OvixDevice& device) {
    start_glove_error_code_log(name, device);
  };
  hooks.start_hand2_error_code_log = [](const std::string& name, const OvixDevice& device) {
    start_hand_error_code_log(name, device);
  };
  hooks.readback_control_mode = [](const std::string&, const OvixDevice& device) {
    readback_after_connect(device);
  };
  hooks.start_hand2_diagnostics = [](const std::string& name, const OvixDevice& device) {
    start_hand2_diagnostics(name, device);
  };
  hooks.stop_hand2_diagnostics = [](const std::string& serial_number) {
    stop_hand2_diagnostics(serial_number);
  };
  hooks.stop_comm_diag_poll = [](const std::string& serial_number) {
    stop_comm_diag_poll(serial_number);
  };
  hooks.stop_device_log_subscription = [](const std::string& serial_number) {
    stop_device_log(serial_number);
  };
  // The glove's EMF confidence state belongs to the glove handlers.
  return hooks;
}

void ensure_device_layer_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    const DeviceLayerHooks current = device_layer_hooks();
    // One hook set beforehand is enough to keep all the defaults out, because the tables are not
    // merged. A caller that installed only `stop_comm_diag_poll` keeps just that one. The EMF hook
    // is tested too, although the defaults leave it unset.
    const bool empty = !current.start_glove_error_code_log && !current.start_hand2_error_code_log &&
                       !current.start_hand2_diagnostics && !current.readback_control_mode &&
                       !current.stop_hand2_diagnostics && !current.stop_comm_diag_poll &&
                       !current.remove_emf_confidence_state &&
                       !current.stop_device_log_subscription;
    if (empty) set_device_layer_hooks(device_layer_default_hooks());
  });
}

}  // namespace ovix::sdk
