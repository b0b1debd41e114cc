#include "client/join.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "client/runtime.hpp"

namespace ovix::client {
namespace {
constexpr std::string_view kTarget = "ovix_client::task";
}  // namespace

bool JoinHandle::wait_for(std::chrono::nanoseconds limit) const {
  if (finished()) return true;
  if (Runtime* here = Runtime::current()) {
    internal::BlockInPlace keep_serving(here);
    return done_->wait_for(limit);
  }
  return done_->wait_for(limit);
}

JoinHandle spawn_joinable(asio::any_io_executor executor, asio::awaitable<void> task,
                          std::string_view name, TaskFailureHandler on_failure) {
  base::channel::CancellationToken done;
  // The completion runs after the task's frame has been destroyed: whoever waits for `done`
  // finds everything the task held released.
  asio::co_spawn(asio::make_strand(executor), std::move(task),
                 [done, name = std::string(name),
                  on_failure = std::move(on_failure)](std::exception_ptr error) {
                   if (error) {
                     const std::string what = base::exception_text(error);
                     OVIX_LOG_ERROR(kTarget, "Task {} ended by an exception: {}", name, what);
                     if (on_failure) on_failure(what);
                   }
                   done.cancel();
                 });
  return JoinHandle(std::move(done));
}

}  // namespace ovix::client
