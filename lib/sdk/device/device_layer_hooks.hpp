#pragma once

// The device layer's hooks into the SDK manager: the error-code tasks and the control-mode
// read-back at registration, the per-serial clean-ups at release.

#include "sdk/manager/device_hooks.hpp"

namespace ovix::sdk {

/// The device layer's bodies of the manager's device hooks.
DeviceLayerHooks device_layer_default_hooks();

/// Installs `device_layer_default_hooks` unless hooks were installed already.
void ensure_device_layer_hooks();

}  // namespace ovix::sdk
