#pragma once

// The device layer's part of the subscription hub's catalog: the virtual tables of every device
// class and the second-generation hand's realtime root stream, from which `joint_states` and
// `joint_diagnostics` are cut.

#include <memory>
#include <string>

#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk {

/// Splits each `realtime_stream` message into the registered `joint_states` and
/// `joint_diagnostics` outputs; the diagnostics carry the link statistics of the device
/// `serial_number` (its communication-diagnostics poll).
std::unique_ptr<RootStreamDecoder> make_realtime_root_decoder(std::string serial_number);

/// Puts the tables and the hand's root-stream resolver into `catalog`.
void install_device_catalog(VirtualCatalogRegistry& catalog);

/// `install_device_catalog` on the process-wide catalog, once per process. To be called before
/// the first subscription (the device handle's creation).
void ensure_device_catalog();

}  // namespace ovix::sdk
