#pragma once

#include <vector>

#include "client/transport/link.hpp"

namespace ovix::client::zenoh {

/// The devices other processes share: one entry per alive token the shared session knows
/// ("zenoh://" and the device id; hand side unknown; transport Zenoh), in the order found, not
/// de-duplicated. Never fails: without a session it logs one debug line and finds nothing.
std::vector<DeviceInfo> scan_shared_devices();

}  // namespace ovix::client::zenoh
