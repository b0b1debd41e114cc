#include <asio/strand.hpp>

#include "client/manager/client_manager.hpp"

namespace ovix::client {

JoinHandle ClientManager::spawn(asio::awaitable<void> task) const {
  // A device connection: the calling thread's runtime when it runs in one, else the
  // connection's. A session or native backend: the backend's own runtime (for a native driver
  // the process-wide one), whoever calls, so the task outlives a short-lived caller's runtime.
  Runtime* here = native_ == nullptr ? Runtime::current() : nullptr;
  std::shared_ptr<Runtime> own = here == nullptr ? runtime_handle() : nullptr;
  Runtime& target = here != nullptr ? *here : *own;
  // A strand of its own: a task that races waits with `||` must not run on two workers at once.
  return spawn_joinable(asio::make_strand(target.executor()), std::move(task));
}

}  // namespace ovix::client
