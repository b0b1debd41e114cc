#pragma once

// Where a device's background tasks run, as `ClientManager::spawn` places device tasks: the
// calling thread's runtime when it is inside one, else the connection's own runtime (the
// process-wide one for a native backend).

#include <memory>

#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"

namespace ovix::sdk {

inline std::shared_ptr<client::Runtime> device_task_runtime(
    const client::ClientManager& connection) {
  if (client::Runtime* here = client::Runtime::current()) return here->shared_from_this();
  return connection.runtime_handle();
}

}  // namespace ovix::sdk
