#include "client/join.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "client/runtime.hpp"

namespace ovix::client {

bool JoinHandle::wait_for(std::chrono::nanoseconds limit) const {
  if (finished()) return true;
  if (Runtime* here = Runtime::current()) {
    internal::BlockInPlace keep_serving(here);
    return done_->wait_for(limit);
  }
  return done_->wait_for(limit);
}

JoinHandle spawn_joinable(asio::any_io_executor executor, asio::awaitable<void> task) {
  base::channel::CancellationToken done;
  // The completion runs after the task's frame has been destroyed: whoever waits for `done`
  // finds everything the task held released.
  asio::co_spawn(asio::make_strand(executor), std::move(task),
                 [done](std::exception_ptr) { done.cancel(); });
  return JoinHandle(std::move(done));
}

}  // namespace ovix::client
