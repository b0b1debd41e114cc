#pragma once

// The manager's sharing hooks made of the device-sharing layer's tasks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdk/manager/sharing_hooks.hpp"
#include "sdk/sharing/host.hpp"

namespace ovix::sdk {

/// Hooks that run the sharing layer's bridge, node-token, watcher, clean-up and close-report
/// tasks for `host`; `close_report` receives (serial number, close kind) of every disconnect
/// event. The Zenoh connects stay unavailable until the client offers them.
ManagerSharingHooks sharing_layer_hooks(
    std::weak_ptr<sharing::SharingHost> host,
    std::function<void(const std::string&, std::uint8_t)> close_report);

}  // namespace ovix::sdk
