#pragma once

// Disconnecting a device through its handle: the device's log state is reset, so that a
// later reconnect starts its log afresh, and the SDK manager disconnects the device by name.
// The handle stays usable for its owner to let go.

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

class OvixDevice;

/// Success, or the manager's error.
Result<void, SdkError> disconnect_device_handle(const OvixDevice& device);

}  // namespace ovix::sdk
