#include <asio/strand.hpp>

#include "client/manager/client_manager.hpp"

namespace ovix::client {

JoinHandle ClientManager::spawn(asio::awaitable<void> task) const {
  Runtime* here = Runtime::current();
  // The connection's runtime; for a native backend the process-wide one.
  std::shared_ptr<Runtime> own = here == nullptr ? runtime_handle() : nullptr;
  Runtime& target = here != nullptr ? *here : *own;
  // A strand of its own: a task that races waits with `||` must not run on two workers at once.
  return spawn_joinable(asio::make_strand(target.executor()), std::move(task));
}

}  // namespace ovix::client
