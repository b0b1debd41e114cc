/*
 * Starts coroutines in the background and lets a thread wait for their end. spawn_joinable shares
 * a cancellation token between the completion handler and the returned JoinHandle; the handler
 * cancels it when the task is over, and that is what finished() and wait_for see.
 * spawn_on_ambient_or_owned picks the runtime and passes the rest on.
 */
#include "client/join.hpp"

#include <asio/co_spawn.hpp>
#include <exception>

#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "base/strand.hpp"
#include "client/log_targets.hpp"
#include "client/runtime.hpp"

namespace ovix::client {

bool JoinHandle::wait_for(std::chrono::nanoseconds limit) const {
  if (finished()) return true;
  // The awaited task may need the very worker that blocks here, so the guard has to live until the
  // wait returns.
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
  asio::co_spawn(base::strand_over(executor), std::move(task),
                 [done, name = std::string(name),
                  on_failure = std::move(on_failure)](std::exception_ptr error) {
                   if (error) {
                     const std::string what = base::exception_text(error);
                     OVIX_LOG_ERROR(log_targets::kTask, "Task {} ended by an exception: {}", name,
                                    what);
                     // Thrown out of here, it would end the worker thread that runs us.
                     if (on_failure) {
                       try {
                         on_failure(what);
                       } catch (...) {
                         OVIX_LOG_ERROR(log_targets::kTask, "Failure handler of task {} threw: {}",
                                        name, base::exception_text(std::current_exception()));
                       }
                     }
                   }
                   // Comes last and on both paths: a waiter released earlier could go on while
                   // on_failure still runs, and leaving it out after a failure would hold waiters
                   // until their limit.
                   done.cancel();
                 });
  return JoinHandle(std::move(done));
}

JoinHandle spawn_on_ambient_or_owned(Runtime& owned, asio::awaitable<void> task,
                                     std::string_view name, TaskFailureHandler on_failure) {
  // When the caller is a worker, `owned` stays unused and the task depends on the caller's
  // runtime, which must then outlast it.
  Runtime* here = Runtime::current();
  Runtime& chosen = here != nullptr ? *here : owned;
  return spawn_joinable(chosen.executor(), std::move(task), name, std::move(on_failure));
}

}  // namespace ovix::client
