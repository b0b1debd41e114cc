#pragma once

// What the device layer plugs into the manager: the per-class diagnostics tasks started at
// registration, the hand's control-mode read-back, and the per-serial clean-ups of a release.
// Each hook is optional; a missing one is skipped.

#include <functional>
#include <string>

namespace ovix::sdk {

class OvixDevice;

struct DeviceLayerHooks {
  /// The glove's error-code log task (class 1).
  std::function<void(const std::string& name, const OvixDevice& device)> start_glove_error_code_log;
  /// The second-generation hand's error-code log and diagnostics tasks (class 2).
  std::function<void(const std::string& name, const OvixDevice& device)> start_hand2_error_code_log;
  std::function<void(const std::string& name, const OvixDevice& device)> start_hand2_diagnostics;
  /// Reads the hand's control mode into the handle's read-back record (class 2).
  std::function<void(const std::string& name, const OvixDevice& device)> readback_control_mode;
  /// Stops the second-generation hand's diagnostics of a serial number and waits for their end;
  /// run before the release of a disconnect with the user's reason only, which the sharing
  /// watchers' takeover and re-check also give (a heartbeat time-out or a predecessor's release
  /// leaves them to end with their connection), and before the release of the clean-up after a
  /// lost connection, whose diagnostics end with it (their last report is waited for).
  std::function<void(const std::string& serial_number)> stop_hand2_diagnostics;
  /// Per-serial clean-ups of a release, run in this order (the hub's unregistration and the
  /// telemetry context's removal run between the second and the third).
  std::function<void(const std::string& serial_number)> stop_comm_diag_poll;
  std::function<void(const std::string& serial_number)> remove_emf_confidence_state;
  std::function<void(const std::string& serial_number)> stop_device_log_subscription;
};

/// Installs the device layer's hooks and returns the earlier ones.
DeviceLayerHooks set_device_layer_hooks(DeviceLayerHooks hooks);
DeviceLayerHooks device_layer_hooks();

/// The diagnostics tasks of a freshly registered device, by its class: the glove's error-code
/// log; the hand's error-code log, then its diagnostics task; nothing for other classes.
void start_device_diagnostics_tasks(const std::string& name, const OvixDevice& device);

}  // namespace ovix::sdk
