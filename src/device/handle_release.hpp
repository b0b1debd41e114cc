#pragma once

// The release of a device handle that command-line code held in an optional holder (the
// firmware upgrade command, spawned tasks that own a handle): the device is disconnected and
// the handle let go; a failed disconnect is only reported, as a warning.

#include <functional>
#include <optional>

#include "base/result.hpp"
#include "sdk/device/handle_release.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"

namespace ovix::cli {

using DeviceDisconnect = std::function<Result<void, sdk::SdkError>(const sdk::OvixDevice&)>;

/// Disconnects `device` (blocking the caller meanwhile), writes "warning: disconnect failed:
/// <error>" on standard error when that fails (but for a close that a stopping command's bound
/// cut short, which is logged only), and lets the handle go in every case.
void release_device_handle(sdk::OvixDevice device,
                           const DeviceDisconnect& disconnect = sdk::disconnect_device_handle);

/// Takes the handle out of `holder` (which is then empty) and releases it; an empty holder is
/// left alone.
void take_and_release_device_handle(
    std::optional<sdk::OvixDevice>& holder,
    const DeviceDisconnect& disconnect = sdk::disconnect_device_handle);

}  // namespace ovix::cli
